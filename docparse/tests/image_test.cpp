/*
 * Checks that parse_image_file describes an image without looking at its content. Each case writes
 * a few bytes under a given name; the format and MIME type must follow from the extension, the
 * title from the stem and the size from the file.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::TempDir;

struct ImageCase {
  const char* file_name;
  std::string bytes;
  const char* format;
  const char* mime;
  const char* title;
};

TEST(ParseImageFile, FormatFromExtensionSizeFromFileSystem) {
  // Extensions match in any case, and jpg and tif map to the full format names. Empty files and
  // plain text named .png are accepted, while .gif is "unknown" despite its matching bytes.
  const ImageCase cases[] = {
      {"photo.JPG", "\xFF\xD8\xFF", "jpeg", "image/jpeg", "photo"},
      {"pic.jpeg", "x", "jpeg", "image/jpeg", "pic"},
      {"scan.tif", "abcd", "tiff", "image/tiff", "scan"},
      {"scan2.TIFF", "", "tiff", "image/tiff", "scan2"},
      {"a.png", "", "png", "image/png", "a"},
      {"text-really.png", "not an image at all", "png", "image/png", "text-really"},
      {"odd.gif", "GIF89a", "unknown", "application/octet-stream", "odd"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_image_file(dir.write(c.file_name, c.bytes));
    ASSERT_TRUE(result) << c.file_name;
    const std::map<std::string, std::string> metadata{
        {"byte_size", std::to_string(c.bytes.size())}, {"image_format", c.format}, {"requires_ocr", "true"}};
    EXPECT_EQ(result->metadata, metadata) << c.file_name;
    EXPECT_EQ(result->mime, c.mime) << c.file_name;
    EXPECT_EQ(result->title, c.title) << c.file_name;
    EXPECT_EQ(result->kind, DocKind::Image);
    // No text or sections are produced; requires_ocr tells the caller that text must come from
    // elsewhere.
    EXPECT_TRUE(result->plain_text.empty());
    EXPECT_TRUE(result->sections.empty());
  }
}

TEST(ParseImageFile, MissingFileIsIoError) {
  EXPECT_EQ(testing::outcome(parse_image_file("/nonexistent-dir/a.png")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
