// One keychain operation per program run, for the Secret Service tests:
//   secret_keychain_tool put <service> <account> <secret>
//   secret_keychain_tool get <service> <account>      prints the secret
//   secret_keychain_tool remove <service> <account>
//   secret_keychain_tool answers                      exit 0 when a Secret Service answers
// Exit 0 on success, 3 when the item does not exist, 4 when no keychain can be reached, 5 when the
// keychain has no default collection to store in, 1 otherwise (the error on standard error).
#include <iostream>
#include <string>

#include "platform/secret/secret_service_keychain.h"

int main(int argc, char** argv) {
  using namespace quimbly;
  const std::string operation = argc > 1 ? argv[1] : "";
  if (operation == "answers") return platform::secret::SecretServiceKeychain::answers() ? 0 : 4;
  if (argc < 4) {
    std::cerr << "usage: secret_keychain_tool put|get|remove <service> <account> [<secret>]" << std::endl;
    return 2;
  }
  platform::secret::SecretServiceKeychain keychain;
  Status status;
  if (operation == "put" && argc == 5) {
    status = keychain.set_password(argv[2], argv[3], argv[4]);
  } else if (operation == "get") {
    auto secret = keychain.get_password(argv[2], argv[3]);
    if (secret) std::cout << *secret;
    status = secret ? ok() : Status(fail(secret.error()));
  } else if (operation == "remove") {
    status = keychain.delete_password(argv[2], argv[3]);
  } else {
    return 2;
  }
  if (status) return 0;
  std::cerr << status.error() << std::endl;
  if (status.error() == platform::kNoKeychainEntry) return 3;
  if (status.error() == platform::kKeychainUnavailable) return 4;
  if (status.error() == platform::kNoDefaultCollection) return 5;
  return 1;
}
