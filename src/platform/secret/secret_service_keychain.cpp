/*
 * Keeps, reads and removes passwords through libsecret's blocking calls, with each call opening
 * its own connection to the Secret Service and dropping it on return. The three item methods
 * follow one path: take the mutex, get the service with an open session, build the attribute table
 * that identifies the item, make the call, then turn its result and its GError into the class's
 * own errors. Small holder types release the GLib objects, so an early return leaks nothing.
 */
#include "platform/secret/secret_service_keychain.h"

#include <string>

#include <libsecret/secret.h>

namespace quimbly::platform::secret {
namespace {

// The schema's name and attribute names are part of how stored items are found again: changing any
// of them leaves existing items unmatched. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.quimbly.desktop.Keychain",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns what libsecret hands out.
struct ErrorHolder {
  // libsecret fills this through its address, so it must start null, and one holder serves one
  // call.
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }
};

struct ServiceHolder {
  SecretService* service = nullptr;
  ~ServiceHolder() {
    if (service != nullptr) g_object_unref(service);
  }
};

// The table owns its keys and values and frees them with g_free, hence a copy of each string. The
// length-taking copy is needed because a string_view need not end in a zero byte.
struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account) {
    table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The session's Secret Service with an open session; none when it cannot be reached.
Result<SecretService*> open_service(ServiceHolder& holder) {
  ErrorHolder error;
  // The pointer returned below is borrowed from the holder and is good only while the holder
  // lives.
  holder.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
  if (holder.service == nullptr || error.error != nullptr) return fail(std::string(kKeychainUnavailable));
  return holder.service;
}

// Whether the service has a collection under the alias "default", where items are stored.
bool has_default_collection(SecretService* secrets) {
  ErrorHolder error;
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error);
  // libsecret reports a missing alias as null without an error, so null alone already means there
  // is no default collection.
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return error.error == nullptr;
}

}  // namespace

bool SecretServiceKeychain::answers() {
  ServiceHolder holder;
  return open_service(holder).has_value();
}

Status SecretServiceKeychain::set_password(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  std::lock_guard guard(mutex_);
  ServiceHolder holder;
  SecretService* secrets = QUIMBLY_TRY(open_service(holder));
  Attributes attributes(service, account);
  const std::string label = std::string(service) + ": " + std::string(account);
  // The value takes its own copy of the bytes. Storing under attributes that already match an item
  // in the collection replaces that item's secret.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  ErrorHolder error;
  const gboolean stored = secret_service_store_sync(secrets, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, &error.error);
  secret_value_unref(value);
  if (!stored || error.error != nullptr) {
    // Without a default collection the service is asked to make one, which needs the desktop's prompt;
    // where none could be shown, the service's text names an object path, which says nothing to a user.
    if (!has_default_collection(secrets)) return fail(std::string(kNoDefaultCollection));
    return fail(error.text());
  }
  return ok();
}

Result<std::string> SecretServiceKeychain::get_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  ServiceHolder holder;
  SecretService* secrets = QUIMBLY_TRY(open_service(holder));
  Attributes attributes(service, account);
  ErrorHolder error;
  SecretValue* value = secret_service_lookup_sync(secrets, schema(), attributes.table, nullptr, &error.error);
  // The error is looked at before the null value: null with an error is a failed lookup, null
  // without one means that nothing matched.
  if (error.error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return fail(error.text());
  }
  if (value == nullptr) return fail(std::string(kNoKeychainEntry));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the value, so they are copied out before it is released.
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

Status SecretServiceKeychain::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  ServiceHolder holder;
  SecretService* secrets = QUIMBLY_TRY(open_service(holder));
  Attributes attributes(service, account);
  ErrorHolder error;
  const gboolean removed = secret_service_clear_sync(secrets, schema(), attributes.table, nullptr, &error.error);
  // False comes back both for a failure and for nothing removed; checking the error first keeps a
  // failure from being reported as a missing entry.
  if (error.error != nullptr) return fail(error.text());
  if (!removed) return fail(std::string(kNoKeychainEntry));
  return ok();
}

}  // namespace quimbly::platform::secret
