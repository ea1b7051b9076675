/*
 * Checks how parameter records are read from JSON and how result records are written back.
 * Parameters come either as an array in field order or as an object keyed by name; the read helper
 * parses the text and hands the value to the record's own reader, whose result or exact error text
 * is compared. Results are compared as whole strings, so key order counts too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "commands/office/create.h"
#include "commands/office/format.h"
#include "commands/office/recovery.h"
#include "json/reader.h"

namespace kw::office {
namespace {

template <class T>
records::ReadResult<T> read(const std::string& json) {
  auto v = json::parse(json);
  EXPECT_TRUE(v.ok()) << json;
  return records::Kind<T>::from_value(*v);
}

TEST(OfficeParamRecords, ArrayFormsAndRefusals) {
  auto five = read<CreateOfficeFromMarkdownParams>(R"(["w",null,"a.docx","# x","docx"])");
  ASSERT_TRUE(five.ok()) << five.error().message;
  EXPECT_FALSE(five->parent_folder_id);
  EXPECT_FALSE(five->source_canvas_id);
  // The array with five elements above is accepted although the record has 6, so the last may be
  // left out. With four elements a required one is missing, and the message still names the full
  // count.
  EXPECT_EQ(read<CreateOfficeFromMarkdownParams>(R"(["w",null,"a.docx","# x"])").error().message,
            "invalid length 4, expected struct CreateOfficeFromMarkdownParams with 6 elements");
  EXPECT_EQ(read<CreateOfficeFromMarkdownParams>(R"({"workspaceId":"w","format":"docx"})").error().message,
            "missing field `fileName`");

  auto three = read<FormatOfficeParams>(R"(["w","r","find"])");
  ASSERT_TRUE(three.ok());
  EXPECT_FALSE(three->font_size || three->font_color || three->text_align || three->line_height);
  EXPECT_EQ(read<FormatOfficeParams>(R"({"workspaceId":"w","resourceId":"r","findText":"f","fontSize":12})")->font_size,
            12.0f);
  EXPECT_EQ(read<FormatOfficeParams>(R"({"workspaceId":"w","resourceId":"r","findText":"f","lineHeight":1.1})")->line_height,
            1.1f);
  // 1e39 is above the largest float, about 3.4e38, so narrowing gives infinity and the reader does
  // not refuse it.
  EXPECT_TRUE(std::isinf(
      *read<FormatOfficeParams>(R"({"workspaceId":"w","resourceId":"r","findText":"f","fontSize":1e39})")->font_size));
  EXPECT_FALSE(read<FormatOfficeParams>(R"({"workspaceId":"w","resourceId":"r","findText":"f","caseSensitive":null})")
                   ->case_sensitive);
  EXPECT_EQ(read<FormatOfficeParams>(R"({"workspaceId":"w","resourceId":"r","findText":"f","caseSensitive":"true"})")
                .error()
                .message,
            "invalid type: string \"true\", expected a boolean");

  EXPECT_TRUE(read<RestoreBackupParams>(R"(["w","r","b"])").ok());
  EXPECT_FALSE(read<RestoreBackupParams>(R"(["w","r"])").ok());
}

TEST(OfficeResultRecords, KeysInOrder) {
  EXPECT_EQ(records::to_json_text(RestoreBackupResult{true, std::nullopt, 3}),
            R"({"restored":true,"preRestoreSnapshot":null,"bytesRestored":3})");
  OfficeEditResult r;
  r.ok = true;
  r.operation = "find_replace";
  r.changed_count = 1;
  r.attempted_count = 2;
  r.backup_path = "/b";
  // An absent output or error drops its key here, while an absent snapshot in RestoreBackupResult
  // is written as null.
  r.results = {{true, "o", std::nullopt}, {false, std::nullopt, "e"}};
  EXPECT_EQ(records::to_json_text(r),
            R"({"ok":true,"operation":"find_replace","changedCount":1,"attemptedCount":2,"backupPath":"/b","restored":false,)"
            R"("results":[{"success":true,"output":"o"},{"success":false,"error":"e"}]})");
}

}  // namespace
}  // namespace kw::office
