#include "platform/linux/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace halvane {
namespace {

constexpr const char* kSchemaName = "halvane-mcp";
constexpr const char* kService = "halvane-mcp";
constexpr const char* kUser = "sign-in";
constexpr const char* kLabel = "halvane-mcp sign-in";

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
struct SchemaUnref {
  void operator()(SecretSchema* s) const noexcept { secret_schema_unref(s); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
// libsecret keeps secret values in its wiped-on-free memory.
struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a GError out-parameter into its owner.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { owned_.reset(raw_); }

  [[nodiscard]] GError** out() noexcept { return &raw_; }
  [[nodiscard]] bool failed() const noexcept { return raw_ != nullptr; }
  [[nodiscard]] std::string failure(std::string_view fallback) const {
    return store_failure_message(raw_ != nullptr ? std::string_view(raw_->message) : fallback);
  }

 private:
  GError* raw_ = nullptr;
  ErrorPtr owned_;
};

}  // namespace

struct SecretServiceStore::Connection {
  std::unique_ptr<SecretService, ObjectUnref> service;
  std::unique_ptr<SecretSchema, SchemaUnref> schema;
  std::unique_ptr<GHashTable, HashTableUnref> attributes;
};

SecretServiceStore::SecretServiceStore() = default;
SecretServiceStore::~SecretServiceStore() = default;

std::expected<SecretServiceStore::Connection*, std::string> SecretServiceStore::connection() {
  std::call_once(opened_, [this] {
    ErrorSlot error;
    // An open session encrypts secrets on the bus, so D-Bus buffers that
    // nobody wipes only ever hold ciphertext.
    std::unique_ptr<SecretService, ObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) {
      open_failure_ = error.failure("the Secret Service cannot be reached");
      return;
    }
    // Not matching the schema name finds an item stored by other tools with
    // the same two attributes, such as secret-tool.
    std::unique_ptr<SecretSchema, SchemaUnref> schema(secret_schema_new(
        kSchemaName, SECRET_SCHEMA_DONT_MATCH_NAME, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
        "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(schema.get(), "service", kService, "user", kUser, nullptr));
    connection_ = std::make_unique<Connection>(
        Connection{std::move(service), std::move(schema), std::move(attributes)});
  });
  if (!connection_) return std::unexpected(open_failure_);
  return connection_.get();
}

// Lookup and clear pass over items they could not unlock (the user dismissed
// the prompt, or there is nobody to show it to) as if there were none; that
// must not read as "nothing saved". Searching without unlocking asks nobody.
std::expected<void, std::string> SecretServiceStore::fail_if_locked(Connection& c) {
  ErrorSlot error;
  const std::unique_ptr<GList, ItemListFree> items(
      secret_service_search_sync(c.service.get(), c.schema.get(), c.attributes.get(),
                                 SECRET_SEARCH_ALL, nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.failure(""));
  for (const GList* i = items.get(); i != nullptr; i = i->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(i->data))) {
      return std::unexpected(store_failure_message("the keyring that holds the sign-in is locked"));
    }
  }
  return {};
}

std::expected<std::optional<SecretString>, std::string> SecretServiceStore::read() {
  const std::lock_guard lock(calls_);
  auto c = connection();
  if (!c) return std::unexpected(c.error());
  ErrorSlot error;
  const ValuePtr value(secret_service_lookup_sync((*c)->service.get(), (*c)->schema.get(),
                                                  (*c)->attributes.get(), nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.failure(""));
  if (!value) {
    auto unlocked = fail_if_locked(**c);
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    return std::optional<SecretString>();
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Content types vary between tools; the bytes themselves decide.
  if (length > 0 && !g_utf8_validate_len(bytes, length, nullptr)) {
    return std::unexpected(store_failure_message("the saved secret is not UTF-8 text"));
  }
  return std::optional<SecretString>(SecretString(std::string_view(bytes, length)));
}

std::expected<void, std::string> SecretServiceStore::write(std::string_view text) {
  const std::lock_guard lock(calls_);
  auto c = connection();
  if (!c) return std::unexpected(c.error());
  const ValuePtr value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  ErrorSlot error;
  // No schema here: with one, libsecret adds an "xdg:schema" attribute, and the
  // service's replace-on-store then misses an item saved with only our two
  // attributes (by secret-tool, say), leaving two items where one belongs.
  const gboolean stored = secret_service_store_sync(
      (*c)->service.get(), nullptr, (*c)->attributes.get(), SECRET_COLLECTION_DEFAULT, kLabel,
      value.get(), nullptr, error.out());
  if (!stored) return std::unexpected(error.failure("the secret was not stored"));
  return {};
}

std::expected<bool, std::string> SecretServiceStore::remove() {
  const std::lock_guard lock(calls_);
  auto c = connection();
  if (!c) return std::unexpected(c.error());
  ErrorSlot error;
  const gboolean removed = secret_service_clear_sync((*c)->service.get(), (*c)->schema.get(),
                                                     (*c)->attributes.get(), nullptr, error.out());
  if (error.failed()) return std::unexpected(error.failure(""));
  if (removed) return true;
  auto unlocked = fail_if_locked(**c);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return false;
}

}  // namespace halvane
