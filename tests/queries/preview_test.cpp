/*
 * Checks get_resource_preview, which combines a resource row with the file kept for it in the
 * profile folder. The fixture pairs rows in an IndexFixture with files under
 * workspaces/ws/.torva/blobs/<id>/ in a temporary folder, leaving some pairs incomplete on
 * purpose. The row decides the preview kind and media type, and the file on disk decides whether
 * there is a path.
 */
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries/preview.h"
#include "records/kinds.h"
#include "support/temp_dir.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;
using ::kw::testing::TempDir;

class PreviewLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name has a colon but the stored file has an underscore in its place, so the lookup must
    // map the name before it looks on disk.
    f.add(Res{.id = "pdf", .resource_kind = "pdf", .name = "Report:Q1.pdf", .mime_type = "application/pdf"});
    f.add(Res{.id = "img", .resource_kind = "image", .name = "photo.png", .mime_type = "image/png"});
    f.add(Res{.id = "lone", .resource_kind = "image", .name = "cover.jpg", .mime_type = ""});
    f.add(Res{.id = "md", .resource_kind = "markdown", .name = "notes.md"});
    f.add(Res{.id = "dir", .kind = "folder", .resource_kind = "folder", .name = "docs"});
    f.add(Res{.id = "far", .workspace = "other", .resource_kind = "pdf", .name = "far.pdf"});
    profile.write("workspaces/ws/.torva/blobs/pdf/Report_Q1.pdf", "%PDF");
    // This file exists, so the missing path for "md" comes from its kind, not from a missing file.
    profile.write("workspaces/ws/.torva/blobs/md/notes.md", "# hi");
    profile.write("workspaces/ws/.torva/blobs/lone/old-name.jpg", "jpg");
  }
  // An empty result stands for "no preview" and for a failed call alike, but a failure is also
  // recorded against the test.
  std::optional<ResourcePreview> preview(const std::string& id) {
    auto r = get_resource_preview(f.db(), "ws", id, profile.path());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : std::nullopt;
  }
  IndexFixture f;
  TempDir profile;
};

TEST_F(PreviewLookup, PreviewableFileWithStoredFileHasItsPath) {
  auto p = preview("pdf");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preview_kind, "pdf");
  EXPECT_EQ(p->mime_type, "application/pdf");
  EXPECT_EQ(p->preview_path, (profile.path() / "workspaces/ws/.torva/blobs/pdf/Report_Q1.pdf").string());
}

TEST_F(PreviewLookup, MissingStoredFileKeepsKindWithoutPath) {
  auto p = preview("img");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preview_kind, "image");
  EXPECT_FALSE(p->preview_path);
  EXPECT_EQ(records::to_json_text(*p), R"({"resourceId":"img","mimeType":"image/png","previewKind":"image"})");
}

// The lookup changes the disk: when the folder holds a single file under another name, it is
// renamed to match the resource, and the new path is returned.
TEST_F(PreviewLookup, LoneMisnamedFileIsRenamedAndAnswered) {
  auto p = preview("lone");
  ASSERT_TRUE(p);
  auto expected = profile.path() / "workspaces/ws/.torva/blobs/lone/cover.jpg";
  EXPECT_EQ(p->preview_path, expected.string());
  EXPECT_TRUE(std::filesystem::exists(expected));
  EXPECT_EQ(p->mime_type, "");  // an empty media type stays empty
}

TEST_F(PreviewLookup, OtherKindsHaveNoPreviewAndNullMimeDefaults) {
  auto p = preview("md");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->preview_kind, "none");
  EXPECT_FALSE(p->preview_path);
  EXPECT_EQ(p->mime_type, "application/octet-stream");
}

TEST_F(PreviewLookup, FoldersUnknownAndForeignIdsAnswerNull) {
  // A folder, an unknown id, a resource of another workspace and an empty id all get the same
  // empty answer, so a caller cannot tell them apart.
  for (std::string id : {"dir", "nothing", "far", ""}) EXPECT_FALSE(preview(id)) << id;
  // A blob in the name column makes the row unreadable. Here that too answers empty, whereas the
  // folder overview reports an error for it.
  f.exec("UPDATE resources SET name = x'00' WHERE id = 'img'");
  EXPECT_FALSE(preview("img"));
}

TEST_F(PreviewLookup, OnlyAFailedPrepareIsAnError) {
  f.exec("DROP TABLE resources");
  auto r = get_resource_preview(f.db(), "ws", "pdf", profile.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sqlite: no such table: resources");
}

}  // namespace
}  // namespace kw::query
