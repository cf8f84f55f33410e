/*
 * Keeps secrets as keys in the kernel's per-user keyring through raw system calls. Storing
 * addresses the keyring directly, while reading and deleting first turn service and account into a
 * key id with `find_key`. The class holds no state of its own: the kernel has the items, and errno
 * is turned into the error text right after a failed call.
 */
#include "platform/linux/kernel_keychain.h"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/files.h"

namespace quimbly::platform::linux_ {

namespace {

// The key management calls have no glibc wrappers; libkeyutils would only wrap these three.
long add_user_key(const std::string& description, std::string_view secret) {
  // For a "user" key whose description is already in the keyring, add_key updates the payload,
  // which is how a newer secret replaces an older one.
  return ::syscall(SYS_add_key, "user", description.c_str(), secret.data(), secret.size(), KEY_SPEC_USER_KEYRING);
}

long keyctl(int operation, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0) {
  return ::syscall(SYS_keyctl, operation, a, b, c, d);
}

std::string description_of(std::string_view service, std::string_view account) {
  return fmt::format("{}:{}", service, account);
}

// An expired or revoked key can no longer be read, so it is reported like a missing one.
std::string key_error(int error) {
  if (error == ENOKEY || error == EKEYEXPIRED || error == EKEYREVOKED) return std::string(kNoKeychainEntry);
  return files::os_error(error);
}

Result<long> find_key(std::string_view service, std::string_view account) {
  const std::string description = description_of(service, account);
  // The final 0 names no destination keyring, so the search links the key nowhere else.
  long id = keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
                   reinterpret_cast<unsigned long>("user"), reinterpret_cast<unsigned long>(description.c_str()), 0);
  if (id < 0) return fail(key_error(errno));
  return id;
}

}  // namespace

Status KernelKeychain::set_password(std::string_view service, std::string_view account, std::string_view secret) {
  long id = add_user_key(description_of(service, account), secret);
  if (id < 0) return fail(key_error(errno));
  // Possessor: everything; the same user from another session: view, read, write, search.
  constexpr unsigned long kPermissions = 0x3f000000 | 0x001f0000;
  keyctl(KEYCTL_SETPERM, static_cast<unsigned long>(id), kPermissions);
  return ok();
}

Result<std::string> KernelKeychain::get_password(std::string_view service, std::string_view account) {
  auto id = find_key(service, account);
  if (!id) return fail(std::move(id).error());
  std::string secret(256, '\0');
  while (true) {
    // The kernel returns the full payload size even when the buffer is too small. A 300-byte
    // secret gives 300 against the first 256, the buffer grows to 300, and the second read fits.
    long size = keyctl(KEYCTL_READ, static_cast<unsigned long>(*id), reinterpret_cast<unsigned long>(secret.data()),
                       secret.size());
    if (size < 0) return fail(key_error(errno));
    if (static_cast<std::size_t>(size) <= secret.size()) {
      secret.resize(static_cast<std::size_t>(size));
      return secret;
    }
    secret.assign(static_cast<std::size_t>(size), '\0');  // grew since the last read: read again
  }
}

Status KernelKeychain::delete_password(std::string_view service, std::string_view account) {
  auto id = find_key(service, account);
  if (!id) return fail(std::move(id).error());
  // Invalidating removes the key at once, wherever else it may be linked.
  if (keyctl(KEYCTL_INVALIDATE, static_cast<unsigned long>(*id)) != 0 &&
      keyctl(KEYCTL_UNLINK, static_cast<unsigned long>(*id), static_cast<unsigned long>(KEY_SPEC_USER_KEYRING)) != 0) {
    // Reached only when both calls failed; errno is then the unlink's.
    return fail(key_error(errno));
  }
  return ok();
}

Keychain& system_keychain() {
  static KernelKeychain keychain;
  return keychain;
}

}  // namespace quimbly::platform::linux_
