/*
 * Checks that a secret store seals its values with a master key kept in a keyring and falls back
 * to memory when the keyring fails. The keyring state lives in the test while each store owns a
 * source that only refers to it, so two stores built in turn on one state and one file act out a
 * restart. The last test drives the sealing functions directly, with no store.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kw::platform {
namespace {

// A keyring in memory: what it holds, whether it answers, how often it was written.
struct FakeKeyring {
  std::optional<MasterKey> key;
  bool answers = true;
  bool accepts = true;
  int stores = 0;
};

class FakeSource final : public MasterKeySource {
 public:
  // Keeps a reference, so the ring must be declared before the store that owns this source.
  explicit FakeSource(FakeKeyring& ring) : ring_(ring) {}
  Result<std::optional<MasterKey>, std::string> load() override {
    // A failed load differs from an empty one: the error says nothing about whether a key exists,
    // while an empty optional says there is none yet.
    if (!ring_.answers) return err("keyring: no session bus");
    return ring_.key;
  }
  Status store(const MasterKey& key) override {
    if (!ring_.accepts) return err("keyring: locked");
    ++ring_.stores;
    ring_.key = key;
    return {};
  }

 private:
  FakeKeyring& ring_;
};

std::string file_text(const std::filesystem::path& path) {
  // A file that can't be opened reads as empty text, so searches for plaintext pass on it too;
  // reading the value back through a second store shows that something was written.
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SecretStore, SealedValuesSurviveARestartAndNeverReachTheDiskInTheClear) {
  testing::TempDir dir;
  FakeKeyring ring;
  auto file = dir.path() / "secrets.json";
  {
    SecretStore store(file, std::make_unique<FakeSource>(ring));
    ASSERT_TRUE(store.set("kestrelwin.user.remembered.password", "hunter2-密码"));
    ASSERT_TRUE(store.set("vendor.key", "sk-live-abc"));
    ASSERT_TRUE(store.remove("vendor.key"));
  }
  // Three changes share one key: it is stored once, not per value.
  EXPECT_EQ(ring.stores, 1);
  std::string on_disk = file_text(file);
  EXPECT_EQ(on_disk.find("hunter2"), std::string::npos);
  EXPECT_EQ(on_disk.find("sk-live"), std::string::npos);

  SecretStore again(file, std::make_unique<FakeSource>(ring));
  EXPECT_EQ(again.get("kestrelwin.user.remembered.password").value(), std::optional<std::string>("hunter2-密码"));
  EXPECT_EQ(again.get("vendor.key").value(), std::nullopt);
  EXPECT_EQ(ring.stores, 1) << "a stored key is reused, never replaced";
}

TEST(SecretStore, WithoutAKeyringSecretsLiveForTheSessionOnly) {
  struct Row {
    const char* name;
    bool answers;
    bool accepts;
  };
  for (const Row& row : {Row{"no keyring", false, true}, Row{"keyring refuses the key", true, false}}) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    FakeKeyring ring{.answers = row.answers, .accepts = row.accepts};
    SecretStore store(dir.path() / "secrets.json", std::make_unique<FakeSource>(ring));
    ASSERT_TRUE(store.set("k", "v"));
    EXPECT_EQ(store.get("k").value(), std::optional<std::string>("v"));
    EXPECT_FALSE(store.persistent());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.json"));
    // The first row would accept a key, so zero shows that none was offered after the failed load.
    // In the second row the fake refuses before it counts.
    EXPECT_EQ(ring.stores, 0);
  }
}

TEST(SecretStore, ARefusedKeyringNeverGetsANewKey) {
  testing::TempDir dir;
  // Accepting stays on, so an attempted store would show in both checks below. Replacing a key
  // that merely couldn't be read would leave values sealed under the old one unreadable.
  FakeKeyring ring{.answers = false};
  SecretStore store(dir.path() / "secrets.json", std::make_unique<FakeSource>(ring));
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_EQ(ring.stores, 0);
  EXPECT_FALSE(ring.key.has_value());
}

TEST(SecretStore, RefusesOddKeysAndValues) {
  testing::TempDir dir;
  FakeKeyring ring;
  SecretStore store(dir.path() / "secrets.json", std::make_unique<FakeSource>(ring));
  EXPECT_FALSE(store.set("", "v"));
  EXPECT_FALSE(store.set(std::string(kMaxSecretKeyBytes + 1, 'k'), "v"));
  EXPECT_FALSE(store.set("k", std::string(kMaxSecretValueBytes + 1, 'v')));
  // The limit itself is allowed; one byte more is refused.
  EXPECT_TRUE(store.set("k", std::string(kMaxSecretValueBytes, 'v')));
}

TEST(SecretSeal, DetectsTamperingAndAWrongKey) {
  MasterKey key{};
  key[0] = 1;
  auto sealed = seal(key, "secret text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(unseal(key, *sealed).value(), "secret text");
  MasterKey other = key;
  other[0] = 2;
  EXPECT_FALSE(unseal(other, *sealed));
  std::string tampered = *sealed;
  // Swaps in a different letter even if the middle one is already 'A', and both belong to the
  // base64 alphabet, so the text still decodes and the seal itself must notice the change.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal(key, tampered));
  EXPECT_FALSE(unseal(key, "not base64!"));
  EXPECT_NE(*seal(key, "same"), *seal(key, "same")) << "every value gets a fresh nonce";
}

}  // namespace
}  // namespace kw::platform
