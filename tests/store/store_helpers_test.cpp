// The store's shared rules: kinds, stored names, sizes, extensions, tags,
// paging, manifests and the blob-folder repairs.
#include <gtest/gtest.h>

#include "common/unicode_text.h"
#include "queries/tree.h"
#include "store/files.h"
#include "store/resource_text.h"
#include "store/space_reserve.h"
#include "support/temp_dir.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

using store::classify_resource_kind;
using store::sanitize_file_name;

// The exact kind "folder" wins over the name, a known extension over the MIME type, and the MIME
// type counts only when the extension settles nothing. So a.md sent as image/png is markdown, and
// kind "Folder" falls through to the extension.
TEST(ResourceKind, FirstMatchingRuleDecides) {
  struct Case {
    const char* kind;
    const char* name;
    std::optional<std::string> mime;
    const char* expected;
  } cases[] = {
      {"folder", "notes.md", std::nullopt, "folder"},
      {"file", "Report.PDF", std::nullopt, "pdf"},
      {"file", "README", std::nullopt, "other"},
      {"file", "archive.tar.gz", std::nullopt, "other"},
      {"file", "a.md", "image/png", "markdown"},
      {"file", ".docx", std::nullopt, "document"},
      {"file", "deck.key", std::nullopt, "presentation"},
      {"file", "t.csv", std::nullopt, "spreadsheet"},
      {"file", "w.wps", std::nullopt, "document"},
      {"file", "n.txt", std::nullopt, "document"},
      {"file", "i.svg", std::nullopt, "image"},
      {"file", "p.jfif", std::nullopt, "other"},
      {"file", "x", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "presentation"},
      {"file", "x", "application/msword", "document"},
      {"file", "server.log", "text/plain", "other"},
      {"file", "Song.FLAC", std::nullopt, "audio"},
      {"file", "clip", "VIDEO/mp4", "video"},
      {"file", "dot.", std::nullopt, "other"},
      {"Folder", "x.md", std::nullopt, "markdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_resource_kind(c.kind, c.name, c.mime), c.expected) << c.name;
}

// Each refused character becomes one underscore, so nine give nine. The names "." and "..", which
// mean folders on disk, are replaced whole, but "..." and "..hidden" stay. The NUL row gives its
// length, since a bare literal would end at the NUL.
TEST(SanitizeFileName, ReplacesUnsafeCharactersOneForOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"tab\there", "tab_here"},
      {"会议 纪要.docx", "会议 纪要.docx"},
      {"\"*/:<>?\\|", "_________"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"..hidden", "..hidden"},
      {"CON", "CON"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// Whole KB round halves up (2560 is 2.5, shown as 3), and 1048575 still reads 1024 KB. MB keep one
// decimal, with exact ties going to the even digit: 1.25 gives 1.2 and 1.75 gives 1.8.
TEST(NodeTexts, SizeAndExtension) {
  struct SizeCase {
    int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},           {512, "512 B"},        {1023, "1023 B"},      {1024, "1 KB"},
               {1535, "1 KB"},       {1536, "2 KB"},        {2560, "3 KB"},        {1048064, "1024 KB"},
               {1048575, "1024 KB"}, {1048576, "1.0 MB"},   {1310720, "1.2 MB"},   {1835008, "1.8 MB"},
               {5368709120, "5120.0 MB"}, {-5, "-5 B"}};
  for (const auto& c : sizes) EXPECT_EQ(query::size_display(c.bytes), c.text) << c.bytes;

  // A name ending in a dot has no extension rather than an empty one. The last row needs
  // lower-casing that knows context: a capital sigma ending a word becomes ς, not σ.
  struct ExtCase {
    const char* name;
    std::optional<std::string> ext;
  } exts[] = {{"Report.Final.PDF", "pdf"}, {".gitignore", "gitignore"}, {"notes.", std::nullopt},
              {"README", std::nullopt},    {"Version 1.2", "2"},        {"Photo.JPG", "jpg"},
              {"archive.tar.gz", "gz"},    {"X.ÄΣ", "äς"}};
  for (const auto& c : exts) EXPECT_EQ(query::name_extension(c.name), c.ext) << c.name;
}

// "[]" is a list without tags, which differs from no list. One element that is not a string, or
// text after the bracket, discards the whole value.
TEST(NodeTexts, TagsAreAListOfStringsOrAbsent) {
  using V = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> stored;
    V tags;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"[]", std::vector<std::string>{}},
      {" [\"a\", \"b\"]\n", std::vector<std::string>{"a", "b"}},
      {"[1]", std::nullopt},
      {"[null]", std::nullopt},
      {"{}", std::nullopt},
      {"a,b", std::nullopt},
      {"[\"a\"] x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query::parse_tags_json(c.stored), c.tags) << c.stored.value_or("<null>");
}

// A cursor is read whole or counts as 0: 12x is not read as 12, and a number past 64 bits is not
// clamped. Negative offsets pass through unchanged.
TEST(Paging, CursorsAndLimitsNeverFail) {
  struct Case {
    std::optional<std::string> cursor;
    int64_t offset;
  } cursors[] = {{std::nullopt, 0}, {"", 0},  {" ", 0}, {"abc", 0}, {"+", 0}, {"-", 0},
                 {"99999999999999999999", 0}, {"+10", 10}, {"-10", -10}, {"12x", 0},
                 {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cursors) EXPECT_EQ(query::page_offset(c.cursor), c.offset) << c.cursor.value_or("<none>");
  EXPECT_EQ(query::page_limit(std::nullopt), 200);
  // The type is spelled out because a braced list mixing int and int64_t cannot be deduced.
  for (int64_t small : std::initializer_list<int64_t>{1, 0, -5, INT64_MIN}) EXPECT_EQ(query::page_limit(small), 1);
  EXPECT_EQ(query::page_limit(100000), 100000);
  // The sum of the first two arguments is the next cursor while it stays below the third: -10 + 50
  // gives 40 under 50, and 400 + 50 ends at 450. A sum that would overflow int64_t also ends the
  // paging.
  EXPECT_EQ(query::next_cursor(0, 200, 450), "200");
  EXPECT_EQ(query::next_cursor(400, 50, 450), std::nullopt);
  EXPECT_EQ(query::next_cursor(-10, 50, 50), "40");
  EXPECT_EQ(query::next_cursor(INT64_MAX, 3, INT64_MAX), std::nullopt);
}

// U+3000 and U+00A0 are white space in Unicode and go; the zero-width space U+200B is not and
// stays. "中" takes three bytes, so a cut at 512 would split it, and the text falls back to 511
// bytes.
TEST(UnicodeText, TrimAndCut) {
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");
  EXPECT_EQ(trim_white_space("   "), "");
  std::string s = std::string(511, 'a') + "中";
  EXPECT_EQ(cut_at_char_boundary(s, 512).size(), 511u);
  EXPECT_EQ(cut_at_char_boundary(std::string(600, 'b'), 512).size(), 512u);
}

// The two states, the sensitivity and the empty tag list appear although the test does not set
// them. Unset optional fields are written as null instead of being left out.
TEST(Manifest, SortedKeysTwoSpaceIndentNoFinalLineBreak) {
  store::ResourceManifest m;
  m.id = "r1";
  m.workspace_id = "w1";
  m.kind = "folder";
  m.resource_kind = "folder";
  m.name = "报告 \"x\"";
  m.rel_path = "a/报告 \"x\"";
  m.updated_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(store::manifest_text(m),
            "{\n"
            "  \"ai\": {\n"
            "    \"state\": \"none\"\n"
            "  },\n"
            "  \"id\": \"r1\",\n"
            "  \"kind\": \"folder\",\n"
            "  \"mime_type\": null,\n"
            "  \"name\": \"报告 \\\"x\\\"\",\n"
            "  \"parent_id\": null,\n"
            "  \"rel_path\": \"a/报告 \\\"x\\\"\",\n"
            "  \"resource_kind\": \"folder\",\n"
            "  \"security\": {\n"
            "    \"state\": \"plain\"\n"
            "  },\n"
            "  \"sensitivity\": \"internal\",\n"
            "  \"size\": null,\n"
            "  \"storage_path\": null,\n"
            "  \"tags\": [],\n"
            "  \"updated_at\": \"2026-01-01T00:00:00+00:00\",\n"
            "  \"workspace_id\": \"w1\"\n"
            "}");
  m.tags = {"x", "y"};
  m.size = 12;
  EXPECT_NE(store::manifest_text(m).find("  \"size\": 12,\n  \"storage_path\": null,\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],"),
            std::string::npos);
}

class BlobFolder : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path blobs() { return store::workspace_path(dir.path(), "w", store::blob_dir_rel("r")); }
};

TEST_F(BlobFolder, ResolveRenamesOnlyALoneRegularFile) {
  fs::path expected = blobs() / "a_b.txt";
  EXPECT_EQ(store::resolve_blob_path(dir.path(), "w", "r", "a:b.txt"), expected);  // no folder at all
  write_text(blobs() / "old.txt", "x");
  // old.txt is the folder's only entry, so it is taken to be this resource's file and moved to the
  // expected name.
  EXPECT_EQ(store::resolve_blob_path(dir.path(), "w", "r", "a:b.txt"), expected);
  EXPECT_EQ(read_file(expected), "x");
  EXPECT_FALSE(fs::exists(blobs() / "old.txt"));
  write_text(blobs() / "other.txt", "y");
  store::resolve_blob_path(dir.path(), "w", "r", "z.txt");
  EXPECT_FALSE(fs::exists(blobs() / "z.txt"));  // two files: nothing moves
  // Both files go so that the sub-folder is the only entry left.
  fs::remove(blobs() / "other.txt");
  fs::remove(expected);
  fs::create_directories(blobs() / "sub");
  store::resolve_blob_path(dir.path(), "w", "r", "z.txt");
  EXPECT_FALSE(fs::exists(blobs() / "z.txt"));  // a sub-folder is not a file
}

TEST_F(BlobFolder, RenameFollowsTheSanitisedName) {
  write_text(blobs() / "a_b", "1");
  ASSERT_TRUE(store::rename_blob_file(dir.path(), "w", "r", "a:b", "a?b").ok());
  EXPECT_EQ(read_file(blobs() / "a_b"), "1");  // same stored name: nothing moves
  // A rename never removes another file: a name taken in the folder is refused.
  write_text(blobs() / "new.md", "taken");
  auto refused = store::rename_blob_file(dir.path(), "w", "r", "a:b", "new.md");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "validation: another file of this resource is already named 'new.md' (a backup or snapshot); choose "
            "another name");
  EXPECT_EQ(read_file(blobs() / "new.md"), "taken");
  EXPECT_EQ(read_file(blobs() / "a_b"), "1");
  fs::remove(blobs() / "new.md");
  ASSERT_TRUE(store::rename_blob_file(dir.path(), "w", "r", "a:b", "new.md").ok());
  EXPECT_EQ(read_file(blobs() / "new.md"), "1");
  EXPECT_FALSE(fs::exists(blobs() / "a_b"));
  ASSERT_TRUE(store::rename_blob_file(dir.path(), "w", "r", "gone.txt", "last.md").ok());
  EXPECT_EQ(read_file(blobs() / "last.md"), "1");  // the lone file takes the new name
}

TEST_F(BlobFolder, CopyDirRecursive) {
  fs::create_directories(dir.path() / "src" / "empty");
  write_text(dir.path() / "src" / "a" / "b.txt", "b");
  // The result is true on failure, as a std::error_code is, so EXPECT_FALSE checks for success.
  EXPECT_FALSE(store::copy_dir_recursive(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(read_file(dir.path() / "dst" / "a" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(dir.path() / "dst" / "empty"));
  EXPECT_TRUE(store::copy_dir_recursive(dir.path() / "missing", dir.path() / "dst2"));
}

// Appending an absolute path to an fs::path replaces what stood before, so the leading slash has
// to be dropped first or /etc/x itself would come back.
TEST(WorkspacePath, StaysInsideTheWorkspaceFolder) {
  EXPECT_EQ(store::workspace_path("/p", "w", "/etc/x"), fs::path("/p/workspaces/w/etc/x"));
  EXPECT_EQ(store::workspace_path("/p", "w", ".torva/blobs/r/n"), fs::path("/p/workspaces/w/.torva/blobs/r/n"));
}

// A row with a size and time, and a temporary file waiting to replace the
// stored file, as a write leaves them before the stamp.
struct PendingWrite {
  TempDir dir;
  std::unique_ptr<sqlite::Connection> db;
  // Members are initialised in the order declared, so dir must stay above the two paths that are
  // written into it.
  fs::path target = dir.write("f.txt", "old");
  fs::path temp = dir.write("f.txt:kw-tmp-new", "new text");

  PendingWrite() {
    auto opened = sqlite::Connection::open(":memory:");
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    EXPECT_TRUE(db->execute_batch("CREATE TABLE resources (id TEXT, workspace_id TEXT, size_bytes INTEGER, "
                                  "updated_at TEXT); INSERT INTO resources VALUES ('r', 'w', 3, 'then');"));
  }
  std::string row() {
    auto size = db->query_int("SELECT size_bytes FROM resources");
    auto time = db->query_text("SELECT updated_at FROM resources");
    return std::to_string(size->value_or(-1)) + " " + time->value_or("");
  }
};

TEST(StampedRename, AFailedRenamePutsTheRowsSizeAndTimeBack) {
  PendingWrite s;
  // A folder with something in it now takes the target's place, and a file cannot be renamed over
  // that. The row is stamped first, so the old size and time have to be restored.
  fs::remove(s.target);
  s.dir.write("f.txt/inner", "a folder where the file was");
  auto put = store::stamp_row_and_rename(*s.db, "r", "w", 8, "now", s.temp, s.target);
  ASSERT_FALSE(put);
  // The error type tells which half failed: std::error_code for the file, sqlite::Error for the
  // row.
  EXPECT_TRUE(std::holds_alternative<std::error_code>(put.error()));
  EXPECT_EQ(s.row(), "3 then");
  EXPECT_FALSE(fs::exists(s.temp));
}

TEST(StampedRename, ARowThatCannotBeStampedLeavesTheStoredFile) {
  PendingWrite s;
  // The trigger aborts the UPDATE, so the call stops before the rename. The temporary file is
  // removed on this path too.
  ASSERT_TRUE(s.db->execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE ON resources BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto put = store::stamp_row_and_rename(*s.db, "r", "w", 8, "now", s.temp, s.target);
  ASSERT_FALSE(put);
  EXPECT_TRUE(std::holds_alternative<sqlite::Error>(put.error()));
  EXPECT_EQ(s.row(), "3 then");
  EXPECT_FALSE(fs::exists(s.temp));
  EXPECT_EQ(read_file(s.target), "old");
}

TEST(StampedRename, TheRowAndTheFileChangeTogether) {
  PendingWrite s;
  bool stamped_first = false;
  // The callback runs between the two steps: it sees the row stamped with the new size, 8, while
  // the temporary file has not yet been moved.
  auto put = store::stamp_row_and_rename(*s.db, "r", "w", 8, "now", s.temp, s.target,
                                         [&] { stamped_first = s.row() == "8 now" && fs::exists(s.temp); });
  ASSERT_TRUE(put);
  EXPECT_TRUE(stamped_first);
  EXPECT_EQ(s.row(), "8 now");
  EXPECT_EQ(read_file(s.target), "new text");
}

}  // namespace
}  // namespace kw::test

namespace kw::test {
namespace {

TEST(SpaceReserve, UnsavedTextTakesUpToHalfOfItAPieceAtATimeAndALaterOpenMakesItWhole) {
  kw::testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::path reserve = dir.path() / store::kSpaceReserveFile;
  EXPECT_FALSE(store::lend_space_reserve(dir.path(), 1 << 20)) << "no reserve to lend";
  store::keep_space_reserve(dir.path());
  if (!fs::exists(reserve)) GTEST_SKIP() << "the disk has too little room for a reserve";
  ASSERT_EQ(fs::file_size(reserve), store::kSpaceReserveBytes);
  // Each loan shrinks the reserve file, and the total is read from its size rather than added up
  // from the answers. The loop ends when a loan gives 0, and the total must then be exactly the
  // draft share, even if 3 MiB does not divide it.
  uint64_t lent = 0;
  while (store::lend_space_reserve(dir.path(), 3 << 20)) lent = store::kSpaceReserveBytes - fs::file_size(reserve);
  EXPECT_EQ(lent, store::kSpaceReserveDraftShare);
  EXPECT_EQ(fs::file_size(reserve), store::kSpaceReserveBytes - store::kSpaceReserveDraftShare);
  store::keep_space_reserve(dir.path());
  EXPECT_EQ(fs::file_size(reserve), store::kSpaceReserveBytes);
  // A leftover .new file would take room on the disk beside the full reserve.
  EXPECT_FALSE(fs::exists(dir.path() / (std::string(store::kSpaceReserveFile) + ".new")));
}

TEST(SpaceReserve, WhatALoanLeftOfTheRoomGoesBackButNeverAboveTheReserve) {
  kw::testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::path reserve = dir.path() / store::kSpaceReserveFile;
  store::take_back_space_reserve(dir.path(), 1 << 20);
  EXPECT_FALSE(fs::exists(reserve)) << "no reserve is made by taking back";
  store::keep_space_reserve(dir.path());
  if (!fs::exists(reserve)) GTEST_SKIP() << "the disk has too little room for a reserve";
  ASSERT_EQ(store::lend_space_reserve(dir.path(), 1 << 20), uint64_t{1} << 20);
  // 1024 KiB were lent and 256 KiB return, so the file is 768 KiB short. The 64 MiB given back
  // next exceed what is missing and only fill it to its full size.
  store::take_back_space_reserve(dir.path(), 256 << 10);
  EXPECT_EQ(fs::file_size(reserve), store::kSpaceReserveBytes - (768 << 10));
  store::take_back_space_reserve(dir.path(), 64 << 20);
  EXPECT_EQ(fs::file_size(reserve), store::kSpaceReserveBytes);
}

}  // namespace
}  // namespace kw::test
