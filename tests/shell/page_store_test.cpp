/*
 * Exercises the page store against a real file in a temporary folder: texts kept by area and key,
 * with revisions, size bounds and marks for what was carried over. Each test makes its own folder
 * and opens the store there through a shared helper, so no state passes between tests. A write
 * answers on two levels that the tests keep apart: an error when a name or a bound is refused, and
 * a plain false when an expected revision no longer holds. Either way, nothing of that write may
 * be stored.
 */
#include "shell/page_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite/connection.h"
#include "support/temp_dir.h"

namespace kw::shell {
namespace {

// A failed open is recorded as a test failure with the store's own error text, and the caller gets
// null. A small max_bytes lets a test reach the bound with a few thousand bytes.
std::unique_ptr<PageStore> open_store(const testing::TempDir& root, int64_t max_bytes = kMaxPageStoreBytes) {
  auto store = PageStore::open(root / kPageStoreFile, max_bytes);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? std::move(*store) : nullptr;
}

// Gives nullopt both for a key without a value and for a failed read. The EXPECT turns the second
// case into a test failure, so in a passing test nullopt means that the key holds nothing.
std::optional<std::string> content_of(PageStore& store, std::string_view area, const std::string& key) {
  auto read = store.read(area, {key});
  EXPECT_TRUE(read);
  return read ? read->at(0).content : std::nullopt;
}

TEST(PageStore, KeepsValuesPerAreaAcrossOpensInAFileOnlyItsOwnerReads) {
  testing::TempDir root;
  {
    // The inner scope destroys this store before the next open, so the values checked below must
    // come from the file.
    auto store = open_store(root);
    ASSERT_TRUE(store->write("settings", {.puts = {{"kestrelwin.user.info", "{\"userId\":\"7\"}"}, {"a.b", "1"}}}));
    // The same key as in settings: a store that ignored the area would overwrite the first value.
    ASSERT_TRUE(store->write("drafts", {.puts = {{"kestrelwin.user.info", "draft text"}}}));
    ASSERT_TRUE(store->write("settings", {.removes = {"a.b"}}));
  }
  auto store = open_store(root);
  EXPECT_EQ(content_of(*store, "settings", "kestrelwin.user.info"), "{\"userId\":\"7\"}");
  EXPECT_EQ(content_of(*store, "drafts", "kestrelwin.user.info"), "draft text");
  EXPECT_EQ(content_of(*store, "settings", "a.b"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((root / kPageStoreFile).c_str(), &st), 0);
  // The mask drops the file type that st_mode also carries. 0600 is read and write for the owner
  // and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PageStore, ListsTheKeysThatBeginWithAPrefix) {
  testing::TempDir root;
  auto store = open_store(root);
  // Written out of order on purpose. "draftish" shares all of the prefix but its final dot, so it
  // must stay out of the listing.
  ASSERT_TRUE(store->write("drafts", {.puts = {{"p.user-1.editor.draft.w.b", "B"},
                                               {"p.user-1.editor.draft.w.a", "A"},
                                               {"p.user-2.editor.draft.w.a", "other profile"},
                                               {"p.user-1.editor.draftish", "not below the prefix"},
                                               {"p.user-1.editor.draft.名前", "名"}}}));
  auto listed = store->list("drafts", "p.user-1.editor.draft.");
  ASSERT_TRUE(listed);
  std::vector<std::string> keys;
  for (const auto& entry : *listed) keys.push_back(entry.key);
  // Keys come back sorted whatever the order of writing; 名前 is last because its UTF-8 bytes are
  // above those of ASCII letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"p.user-1.editor.draft.w.a", "p.user-1.editor.draft.w.b",
                                            "p.user-1.editor.draft.名前"}));
  // An empty prefix matches all five keys, the other profile's included.
  auto everything = store->list("drafts", "");
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 5u);
}

// A write made on what a read answered goes ahead only while nothing changed
// since, a key removed and written again included.
TEST(PageStore, AnExpectedRevisionThatNoLongerHoldsWritesNothing) {
  testing::TempDir root;
  auto store = open_store(root);
  ASSERT_TRUE(store->write("conversations", {.puts = {{"version", "1"}}}));
  auto read = store->read("conversations", {"version", "journal"});
  ASSERT_TRUE(read);
  // Answers come in the order of the keys asked for: 0 is "version", 1 is "journal". A revision of
  // 0 stands for a key without a value, so a stored one must be above it.
  int64_t seen = read->at(0).revision;
  EXPECT_GT(seen, 0);
  EXPECT_EQ(read->at(1).revision, 0) << "a key without a value";

  ASSERT_TRUE(store->write("conversations", {.removes = {"version"}}));
  ASSERT_TRUE(store->write("conversations", {.puts = {{"version", "1"}}}));
  // "version" holds the text "1" again but under a newer revision, so comparing contents would
  // miss the change. The expectation for "journal" does hold, yet its put must be dropped too: one
  // stale entry stops the whole write.
  auto refused = store->write("conversations", {.puts = {{"version", "2"}, {"journal", "j"}},
                                                .expect = {{"version", seen}, {"journal", 0}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(content_of(*store, "conversations", "version"), "1");
  EXPECT_EQ(content_of(*store, "conversations", "journal"), std::nullopt);

  auto now = store->read("conversations", {"version"});
  ASSERT_TRUE(now);
  auto written = store->write("conversations", {.puts = {{"version", "2"}, {"journal", "j"}},
                                                .expect = {{"version", now->at(0).revision}, {"journal", 0}}});
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(content_of(*store, "conversations", "version"), "2");
}

TEST(PageStore, RefusesWhatPassesABoundAndKeepsWhatItHeld) {
  testing::TempDir root;
  auto store = open_store(root, 4096);
  ASSERT_TRUE(store->write("settings", {.puts = {{"kept", "before"}}}));
  struct Row {
    const char* name;
    std::string area;
    PageWrite write;
    std::string message;
  };
  // Every row also replaces "kept" with "after", ahead of the offending put where there is one, so
  // a write applied in part would show. The oversized value is 64 MiB plus one byte and breaks the
  // 4096-byte store bound as well; its message shows that the value's own bound is reported first.
  for (const auto& row : std::vector<Row>{
           {"an unknown area", "cookies", {.puts = {{"kept", "after"}}}, "there is no area 'cookies'"},
           {"an empty key", "settings", {.puts = {{"kept", "after"}, {"", "x"}}}, "a key may not be empty"},
           {"a long key", "settings", {.puts = {{"kept", "after"}, {std::string(1025, 'k'), "x"}}},
            "a key is 1025 bytes long; a key may be at most 1024 bytes"},
           {"a value past the bound", "settings",
            {.puts = {{"kept", "after"}, {"big", std::string(kMaxPageValueBytes + 1, 'v')}}},
            "the value of 'big' is 67108865 bytes long; a value may be at most 64 MiB"},
           {"a store past its bound", "drafts", {.puts = {{"kept", "after"}, {"d", std::string(4096, 'd')}}},
            "it may take at most 4096 bytes"},
       }) {
    auto written = store->write(row.area, row.write);
    ASSERT_FALSE(written) << row.name;
    EXPECT_NE(written.error().find(row.message), std::string::npos) << row.name << ": " << written.error();
    EXPECT_EQ(content_of(*store, "settings", "kept"), "before") << row.name;
  }
  EXPECT_FALSE(store->read("cookies", {"kept"}));
  EXPECT_FALSE(store->list("cookies", ""));
}

TEST(PageStore, BoundsTheStoreByWhatItHoldsAfterReplacementsRemovalsAndOtherProgramsWrites) {
  testing::TempDir root;
  auto store = open_store(root, 4000);
  const auto value = [](size_t bytes) { return std::string(bytes, 'v'); };
  // Key "a" and its value: 1 + 2999 bytes.
  ASSERT_TRUE(store->write("drafts", {.puts = {{"a", value(2999)}}}));
  ASSERT_TRUE(store->write("drafts", {.puts = {{"a", value(2999)}}})) << "a replaced value counts once";
  ASSERT_FALSE(store->write("drafts", {.puts = {{"b", value(1500)}}}));
  // "b" has no value, so its revision is 0 and not 7. The 11 bytes would fit beside the 3000 held,
  // which leaves the expectation as the sole ground for refusal.
  auto refused = store->write("drafts", {.puts = {{"b", value(10)}}, .expect = {{"b", 7}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "an expectation that no longer holds";
  ASSERT_TRUE(store->write("drafts", {.removes = {"a"}}));
  ASSERT_TRUE(store->write("drafts", {.puts = {{"b", value(3500)}}})) << "a removed value's bytes are free again";

  // Another program on the same data folder fills what is left; this one sees it.
  auto other = open_store(root, 4000);
  ASSERT_TRUE(other->write("settings", {.puts = {{"c", value(400)}}}));
  // 3501 bytes for "b", 401 for "c" and 201 for "d" make 4103. A total remembered by this store
  // alone would miss "c" and let the write through.
  auto past = store->write("settings", {.puts = {{"d", value(200)}}});
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().find("would take 4103 bytes"), std::string::npos) << past.error();
  ASSERT_TRUE(other->write("settings", {.removes = {"c"}}));
  EXPECT_TRUE(store->write("settings", {.puts = {{"d", value(200)}}}));

  // A store whose file kept no totals (an earlier version's) is counted at its open.
  store.reset();
  other.reset();
  {
    auto db = sqlite::Connection::open((root / kPageStoreFile).string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DROP TABLE area_bytes"));
  }
  store = open_store(root, 4000);
  // The file holds 3501 bytes in drafts and 201 in settings; the 301 of "e" bring that to 4003.
  // The exact figure proves that both areas were counted again.
  auto counted = store->write("conversations", {.puts = {{"e", value(300)}}});
  ASSERT_FALSE(counted);
  EXPECT_NE(counted.error().find("would take 4003 bytes"), std::string::npos) << counted.error();
}

// The settings are read whole at every start: past their own bound they
// are refused, whatever room the store has left.
TEST(PageStore, BoundsTheSettingsOnTheirOwn) {
  testing::TempDir root;
  auto store = open_store(root);
  const std::string half(kMaxPageSettingsBytes / 2, 's');
  ASSERT_TRUE(store->write("settings", {.puts = {{"a", half}}}));
  // Each put takes 4194304 bytes of value and one of key, so two come to 8388610, two past 8 MiB.
  // The keys alone push it over.
  auto past = store->write("settings", {.puts = {{"b", half}}});
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().find("the settings would take 8388610 bytes; they may take at most 8 MiB"), std::string::npos)
      << past.error();
  EXPECT_EQ(content_of(*store, "settings", "b"), std::nullopt);
  EXPECT_TRUE(store->write("settings", {.puts = {{"a", "small"}, {"b", half}}})) << "a replaced value frees its room";
  // The same amount of text is accepted in drafts, since the settings bound does not apply there.
  EXPECT_TRUE(store->write("drafts", {.puts = {{"a", half + half}}}));
}

TEST(PageStore, RemembersWhatWasCarriedOver) {
  testing::TempDir root;
  {
    auto store = open_store(root);
    auto before = store->carried("window");
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);
    ASSERT_TRUE(store->mark_carried("window"));
    // Marking twice must succeed and leave the mark in place.
    ASSERT_TRUE(store->mark_carried("window"));
  }
  auto after = open_store(root)->carried("window");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace kw::shell
