// The master key of the secret store, kept by the Secret Service.
#include <libsecret/secret.h>

#include <cstdio>

#include "platform/secret_store.h"

namespace kw::platform {
namespace {

// Built on first use and kept until the program ends, so the returned pointer stays valid.
const SecretSchema* master_key_schema() {
  // Zero-filled first: the attribute list ends at the first unnamed entry,
  // and the library's reserved members stay zero.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.torva.explorer.MasterKey";
    // With no flags a lookup matches the schema name too, so changing the name or kPurpose would
    // hide a key already stored.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* kPurpose = "secret-store-master-key";

// Two lowercase digits per byte, 10 becoming "0a"; the third char of `digits` holds the
// terminator.
std::string hex(const MasterKey& key) {
  std::string out;
  char digits[3];
  for (uint8_t byte : key) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

std::optional<MasterKey> from_hex(std::string_view text) {
  MasterKey key{};
  // Checked first, so that each step below finds a full pair of characters.
  if (text.size() != key.size() * 2) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(2 * i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    key[i] = static_cast<uint8_t>(value);
  }
  return key;
}

class KeyringSource final : public MasterKeySource {
 public:
  // Keeps three outcomes apart: an error, success with an empty optional when no key is stored,
  // and the key.
  Result<std::optional<MasterKey>, std::string> load() override {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(master_key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) {
      std::string message = error->message;
      g_error_free(error);
      return err("keyring: " + message);
    }
    if (text == nullptr) return std::optional<MasterKey>();
    auto key = from_hex(text);
    // Released before the check, so a damaged key does not leak the text.
    secret_password_free(text);
    if (!key) return err("keyring: the stored key is damaged");
    return key;
  }

  Status store(const MasterKey& key) override {
    GError* error = nullptr;
    std::string text = hex(key);
    // Uses the same schema and attribute as load(), so load() finds the item, and storing again
    // replaces it.
    gboolean stored = secret_password_store_sync(master_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Kestrelwin secret store", text.c_str(), nullptr, &error,
                                                 "purpose", kPurpose, nullptr);
    if (error != nullptr) {
      std::string message = error->message;
      g_error_free(error);
      return err("keyring: " + message);
    }
    // Covers a refusal that set no error.
    if (!stored) return err("keyring: the key was not stored");
    return {};
  }
};

}  // namespace

std::unique_ptr<MasterKeySource> keyring_master_key_source() { return std::make_unique<KeyringSource>(); }

}  // namespace kw::platform
