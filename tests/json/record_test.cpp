/*
 * Defines small records whose fields() tie JSON names to members, then reads and writes them and
 * compares exact texts. Reading takes two paths: Kind<R>::from_value works on a value already
 * parsed, while from_json_text works on the text and adds a line and column to its refusals.
 * Writing likewise goes either straight to text or through a Value, and the two differ in the
 * order of members. The presence rules, such as defaults and omitted fields, are set on the
 * individual fields.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "records/record.h"

namespace kw::records {
namespace {

struct TestFile {
  std::string file_name;
  std::optional<std::string> mime_type;
  std::optional<uint64_t> size;
  Bytes bytes;
  // Refusals name the record by this string, as in "expected struct ImportFile", and not by the
  // C++ type.
  static constexpr std::string_view record_name = "ImportFile";
  static auto fields() {
    return std::tuple{field("fileName", &TestFile::file_name), field("mimeType", &TestFile::mime_type),
                      field("size", &TestFile::size), field("bytes", &TestFile::bytes)};
  }
};

struct TestImport {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::vector<TestFile> files;
  static constexpr std::string_view record_name = "ImportResourcesParams";
  // The order of this tuple is part of the format: it gives each field its place in the array
  // form, as in ["w",null,[]], and sets the order in which to_json_text writes. Reordering it
  // changes what both mean.
  static auto fields() {
    return std::tuple{field("workspaceId", &TestImport::workspace_id), field("parentId", &TestImport::parent_id),
                      field("files", &TestImport::files)};
  }
};

struct TestLog {
  std::string workspace_id;
  std::optional<std::string> resource_id;
  std::string invoked_by;
  bool succeeded = true;
  double score = 0;
  static constexpr std::string_view record_name = "LogEditorCommandParams";
  // Every field after workspaceId is optional or has a default, so the one-element array ["w"] is
  // a complete record.
  static auto fields() {
    return std::tuple{field("workspaceId", &TestLog::workspace_id), field("resourceId", &TestLog::resource_id),
                      field("invokedBy", &TestLog::invoked_by).otherwise("ai"),
                      field("succeeded", &TestLog::succeeded).otherwise(true),
                      field("score", &TestLog::score).otherwise(0.0)};
  }
};

struct TestOut {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> next;
  bool locked = false;
  float importance = 0;
  std::vector<std::string> tags;
  static constexpr std::string_view record_name = "TestOut";
  // note and next are both optional but differ when empty: note is left out, next is written as
  // null. locked appears only when it is true.
  static auto fields() {
    return std::tuple{field("id", &TestOut::id), field("note", &TestOut::note).omit_none(),
                      field("next", &TestOut::next), field("locked", &TestOut::locked).only_true(),
                      field("importance", &TestOut::importance), field("tags", &TestOut::tags)};
  }
};

// A single field is enough to reach the singular wording "with 1 element" and the upper bound of a
// 32-bit integer.
struct One {
  int32_t n = 0;
  static constexpr std::string_view record_name = "One";
  static auto fields() { return std::tuple{field("n", &One::n)}; }
};

// Parses first and converts afterwards, so refusals of the record carry no position. A text that
// is not JSON at all is marked "bad fixture" to keep a slip in the test apart from a refusal under
// test.
template <class R>
std::string read_value(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return "bad fixture: " + v.error().text();
  auto r = Kind<R>::from_value(*v);
  return r ? std::string("ok") : r.error().text();
}

// Reads the record from the text in one call, so syntax faults and record faults arrive through
// the same error.
template <class R>
std::string read_text(std::string_view json_text) {
  auto r = from_json_text<R>(json_text);
  return r ? std::string("ok") : r.error().text();
}

TEST(RecordRead, ObjectAndArrayForms) {
  // The length in a refused array is the index of the first required field without an element, not
  // the number of elements: in ["w"] the missing parentId passes as none, and files at index 2
  // fails. When several members are wrong, the declaration order does not decide which is named:
  // files is reported before workspaceId. Unknown members are ignored, whatever they hold.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"workspaceId":"w","files":[],"extra":{"deep":[1]}})", "ok"},
      {R"({"workspaceId":"w"})", "missing field `files`"},
      {R"({"files":"x","workspaceId":5})", "invalid type: string \"x\", expected a sequence"},
      {R"({"workspaceId":null,"files":[]})", "invalid type: null, expected a string"},
      {R"({"workspaceId":"w","parentId":null,"files":[]})", "ok"},
      {R"(["w"])", "invalid length 2, expected struct ImportResourcesParams with 3 elements"},
      {R"([])", "invalid length 0, expected struct ImportResourcesParams with 3 elements"},
      {R"(["w",null,[]])", "ok"},
      {R"(["w",null,[],4])", "invalid length 4, expected fewer elements in array"},
      {R"(12)", "invalid type: integer `12`, expected struct ImportResourcesParams"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":[1,300]}]})", "invalid value: integer `300`, expected u8"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":"abc"}]})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":[],"size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":[],"size":5.0}]})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":[],"size":"5"}]})", "invalid type: string \"5\", expected u64"},
      {R"({"workspaceId":"w","files":[3]})", "invalid type: integer `3`, expected struct ImportFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<TestImport>(c.in), c.out) << c.in;
}

// A long byte array is read straight from its compact form; a bad element
// after a long run is refused as in a short array.
TEST(RecordRead, LongByteArrays) {
  // The run ends in a comma, so the tail given to file() is element 301 and decides whether the
  // whole list fits in bytes.
  std::string run;
  std::vector<uint8_t> want;
  for (int i = 0; i < 300; ++i) {
    run += std::to_string(i % 256) + ",";
    want.push_back(static_cast<uint8_t>(i % 256));
  }
  auto file = [&](const std::string& tail) {
    return R"({"fileName":"a","bytes":[)" + run + tail + "]}";
  };
  auto v = json::parse(file("7"));
  ASSERT_TRUE(v);
  auto read = Kind<TestFile>::from_value(*v);
  ASSERT_TRUE(read);
  want.push_back(7);
  EXPECT_EQ(read->bytes.data, want);
  // A plain vector of bytes must read the same stored value as the Bytes field does.
  auto as_vector = Kind<std::vector<uint8_t>>::from_value(*v->get("bytes"));
  ASSERT_TRUE(as_vector);
  EXPECT_EQ(*as_vector, want);
  // None of these tails can be held as a byte, so the list is stored as ordinary elements and the
  // fault is found at the last one.
  EXPECT_EQ(read_value<TestFile>(file("300")), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_value<TestFile>(file("-1")), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_value<TestFile>(file("1.0")), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(read_value<TestFile>(file("null")), "invalid type: null, expected u8");
}

TEST(RecordRead, DefaultsApplyOnlyWhenAbsent) {
  // The integer 3 is accepted for a double field, whereas the table above refuses 5.0 for an
  // integer one.
  auto absent = Kind<TestLog>::from_value(*json::parse(R"({"workspaceId":"w","score":3})"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->invoked_by, "ai");
  EXPECT_TRUE(absent->succeeded);
  EXPECT_EQ(absent->score, 3.0);
  // A null counts as present: it is checked against the type of the field and does not bring in
  // the default.
  EXPECT_EQ(read_value<TestLog>(R"({"workspaceId":"w","invokedBy":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_value<TestLog>(R"({"workspaceId":"w","succeeded":1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_value<TestLog>(R"(["w"])"), "ok");
  EXPECT_EQ(read_value<One>(R"([])"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_value<One>(R"({"n":2147483648})"), "invalid value: integer `2147483648`, expected i32");
}

TEST(RecordRead, TextFormWithPositions) {
  // A scalar of the wrong type is reported at its last character, so 256 ends at column 56, but a
  // map at column 27, just before its brace. A repeated key is refused here at the end of its
  // second name, 19 + 13 = 32. The unknown member "a" is skipped, yet its syntax is still checked,
  // hence the refusal at column 46.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"workspaceId":"w","files":[]} )", "ok"},
      {R"({"workspaceId":"w","workspaceId":"v","files":[]})", "duplicate field `workspaceId` at line 1 column 32"},
      {"{\"workspaceId\":\"w\"\n}", "missing field `files` at line 2 column 1"},
      {R"({"workspaceId":7,"files":[]})", "invalid type: integer `7`, expected a string at line 1 column 16"},
      {R"({"workspaceId":"w","files":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"(["w",null,[]])", "ok"},
      {R"(["w",null,[],1])", "trailing characters at line 1 column 14"},
      {R"(["w",null,[],])", "trailing comma at line 1 column 14"},
      {R"(["w"])", "invalid length 2, expected struct ImportResourcesParams with 3 elements at line 1 column 5"},
      {R"({"workspaceId":"w","files":[]} x)", "trailing characters at line 1 column 32"},
      {R"({"b":1,"workspaceId":"w","files":[],"a":[1,2,})", "expected value at line 1 column 46"},
      {R"({"workspaceId":"w","files":[{"fileName":"a","bytes":[256]}]})", "invalid value: integer `256`, expected u8 at line 1 column 56"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<TestImport>(c.in), c.out) << c.in;
}

struct Weight {
  float w = 0;
  static constexpr std::string_view record_name = "Weight";
  static auto fields() { return std::tuple{field("w", &Weight::w)}; }
};

// A 32-bit field takes the nearest float: past the largest float that is an
// infinity, which is written as null and does not read back into the field.
TEST(RecordRead, F32FieldsTakeTheNearestFloat) {
  // The limit lies halfway between the largest float and 2^128, near 3.40282357e38. So
  // 3.40282356e38 rounds down to the largest float, and 3.4028236e38 rounds up to infinity. Far
  // below the smallest float, 1e-60 becomes 0.0.
  struct Case {
    const char* in;
    const char* written;
    const char* read_back;
  } cases[] = {
      {R"({"w":0.1})", R"({"w":0.1})", "ok"},
      {R"({"w":3.4028235e38})", R"({"w":3.4028235e+38})", "ok"},
      {R"({"w":3.40282356e38})", R"({"w":3.4028235e+38})", "ok"},
      {R"({"w":1e-60})", R"({"w":0.0})", "ok"},
      {R"({"w":18446744073709551615})", R"({"w":1.8446744e+19})", "ok"},
      {R"({"w":3.4028236e38})", R"({"w":null})", "invalid type: null, expected f32 at line 1 column 9"},
      {R"([-1e95])", R"({"w":null})", "invalid type: null, expected f32 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<Weight>(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(to_json_text(*r), c.written) << c.in;
    // Reads the written text, not the input again, to show which values survive a full round trip.
    EXPECT_EQ(read_text<Weight>(c.written), c.read_back) << c.in;
  }
}

TEST(RecordWrite, FieldsInDeclarationOrderWithPresenceRules) {
  TestOut a{"x", std::nullopt, std::nullopt, false, 0.1f, {}};
  EXPECT_EQ(to_json_text(a), R"({"id":"x","next":null,"importance":0.1,"tags":[]})");
  TestOut b{"y\n", "n", "c", true, std::nanf(""), {"中", "t"}};
  EXPECT_EQ(to_json_text(b), R"({"id":"y\n","note":"n","next":"c","locked":true,"importance":null,"tags":["中","t"]})");
  // Going through a Value keeps the same omissions but sorts the members, so importance comes
  // before next here and after it in the direct text.
  EXPECT_EQ(json::to_text(Kind<TestOut>::to_value(a)), R"({"id":"x","importance":0.1,"next":null,"tags":[]})");
}

}  // namespace
}  // namespace kw::records
