/*
 * Checks the web files embedded in the program and the rule for which files on disk may be served.
 * The embedded table is compared with the build folder in both directions, through lookup by key
 * and Brotli decoding, and the decoder is also fed broken streams. The scope tests lay out a
 * scratch folder with links across the root and compare each requested path with success or an
 * exact error text.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <set>

#include "host_test_support.h"

namespace kw::shell {
namespace {

namespace fs = std::filesystem;
const fs::path kDist = KW_WEB_DIST_DIR;

TEST(EmbeddedAssets, EachFileOfTheWebBuildDecodesToItsSourceBytes) {
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // A key is the path below the build folder with forward slashes and a leading one, as in
    // /assets/index.js.
    std::string key = "/" + fs::relative(entry.path(), kDist).generic_string();
    built.insert(key);
    const EmbeddedAsset* asset = embedded_assets().find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = decode_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, test::read_text(entry.path())) << key;
    // The 16 bytes leave room for files too small to shrink, where the stream's own framing can
    // outweigh the gain.
    EXPECT_LT(asset->compressed.size(), bytes->size() + 16) << key;
  }
  std::set<std::string> embedded;
  for (const auto& a : embedded_assets().entries()) embedded.insert(std::string(a.key));
  // The loop above finds build files that were not embedded; comparing the sets also finds
  // embedded keys that have no file in the build.
  EXPECT_EQ(embedded, built);
  EXPECT_TRUE(built.count("/index.html"));
}

// The key is taken literally: case, extra slashes, dot-dot parts and query strings are not
// normalised, and "/" does not stand for the index page.
TEST(EmbeddedAssets, LookUpIsByExactKeyOnly) {
  for (std::string_view key : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/assets/../index.html",
                               "/", "", "/index.html?x=1"}) {
    EXPECT_EQ(embedded_assets().find(key), nullptr) << key;
  }
  EXPECT_NE(embedded_assets().find("/index.html"), nullptr);
}

TEST(EmbeddedAssets, AStreamThatIsNotOneWholeBrotliStreamIsAnError) {
  const EmbeddedAsset* page = embedded_assets().find("/index.html");
  ASSERT_NE(page, nullptr);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> whole(page->compressed.begin(), page->compressed.end());
  std::vector<uint8_t> truncated(whole.begin(), whole.end() - 4);
  std::vector<uint8_t> trailing = whole;
  // The stream is already complete before this byte, so decoding also has to notice input that is
  // left over.
  trailing.push_back(0);
  std::vector<Row> rows{{"truncated", truncated}, {"trailing byte", trailing}, {"empty", {}},
                        {"garbage", {0xff, 0xff, 0xff, 0xff}}};
  for (const auto& row : rows) {
    EXPECT_FALSE(decode_asset(EmbeddedAsset{"/x", row.bytes})) << row.name;
  }
}

// The case of the extension is ignored, and a dot in a folder name is not an extension:
// /dir.d/file gets the same fallback type as /noextension.
TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
  struct Row {
    std::string_view key;
    std::string_view type;
  };
  for (const auto& row : std::vector<Row>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index.js", "text/javascript; charset=utf-8"},
           {"/assets/index.css", "text/css; charset=utf-8"},
           {"/favicon.svg", "image/svg+xml"},
           {"/a/PHOTO.PNG", "image/png"},
           {"/docs/report.pdf", "application/pdf"},
           {"/noextension", "application/octet-stream"},
           {"/dir.d/file", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(row.key), row.type) << row.key;
  }
}

// Links and dot-dot parts are resolved before the location is judged: link-in.txt is served though
// it lies outside the root, and link-out.txt is refused though it lies inside. A missing file or a
// folder within the root gives "not found" instead of the scope error.
TEST(AssetScope, OnlyRegularFilesInsideTheDataRootAreServed) {
  test::ScratchDir dir;
  fs::path root = dir / "root";
  test::write_text(root / "profiles" / "p" / "a b.txt", "x");
  test::write_text(dir / "outside.txt", "secret");
  fs::create_symlink(dir / "outside.txt", root / "link-out.txt");
  fs::create_symlink(root / "profiles" / "p" / "a b.txt", dir / "link-in.txt");
  struct Row {
    const char* name;
    std::string requested;
    std::string expected;  // "" = served
  };
  for (const auto& row : std::vector<Row>{
           {"file inside", (root / "profiles/p/a b.txt").string(), ""},
           {"link from outside to a file inside", (dir / "link-in.txt").string(), ""},
           {"file outside", (dir / "outside.txt").string(), "outside the asset scope"},
           {"dot-dot out of the root", (root / "profiles/../../outside.txt").string(), "outside the asset scope"},
           {"link inside pointing outside", (root / "link-out.txt").string(), "outside the asset scope"},
           {"missing", (root / "nothing.txt").string(), "not found"},
           {"folder", (root / "profiles").string(), "not found"},
           {"the root itself", root.string(), "not found"},
           {"relative", "profiles/p/a b.txt", "outside the asset scope"},
           {"empty", "", "outside the asset scope"},
       }) {
    auto got = asset_file_in_scope(root, row.requested);
    if (row.expected.empty()) {
      EXPECT_TRUE(got) << row.name << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.expected) << row.name;
    }
  }
}

TEST(AssetScope, NothingIsServedWhenTheRootDoesNotExist) {
  test::ScratchDir dir;
  test::write_text(dir / "f.txt", "x");
  auto got = asset_file_in_scope(dir / "missing-root", (dir / "f.txt").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "outside the asset scope");
}

}  // namespace
}  // namespace kw::shell
