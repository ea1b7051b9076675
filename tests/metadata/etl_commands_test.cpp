// The extraction template and extraction commands through the dispatcher.
#include <gtest/gtest.h>

#include "summary/summary_fixture.h"

namespace kw::test {
namespace {

// The JSON string form of a text, for commands that answer with a bare string.
std::string quoted(const std::string& s) { return json::to_text(json::Value(s)); }

TEST(ExtractionTemplates, ValidationTexts) {
  SummaryStore s;
  // Each of the first rows mends the field that the row before failed on, which fixes the order of
  // the checks: workspace, name, schema. An error that ends in ": " is only a prefix, since the
  // words of the JSON reader follow it.
  struct Row {
    std::string params, error;
  } rows[] = {
      {R"({"workspaceId":"","name":"","schemaJson":""})", "validation: workspace_id must not be empty"},
      {R"({"workspaceId":"w","name":"","schemaJson":""})", "validation: template name must not be empty"},
      {R"({"workspaceId":"w","name":"n","schemaJson":""})", "validation: schema_json must not be empty"},
      {R"({"workspaceId":"w","name":"n","schemaJson":"   "})", "validation: schema_json is not valid JSON: "},
      {R"({"workspaceId":"w","name":"n","schemaJson":"{"})", "validation: schema_json is not valid JSON: "},
      {R"({"workspaceId":"w","name":"n","schemaJson":"[] x"})", "validation: schema_json is not valid JSON: "},
  };
  for (const Row& r : rows) {
    // The row holds only the inner object; the commands expect it wrapped in a params member.
    std::string got = s.fail("etl_upsert_template", R"({"params":)" + r.params + "}");
    EXPECT_TRUE(got.starts_with(r.error)) << got;
    if (r.error.ends_with(": ")) {
      EXPECT_GT(got.size(), r.error.size()) << "the reader's fault is named";
    }
  }
  // Any JSON value passes as a schema, not just an object, and blanks around it are allowed. The
  // quotes of "x" carry a backslash because the text is pasted into another JSON string. The
  // schema doubles as the template name, so the four calls make four rows and do not replace one
  // another.
  for (const char* schema : {"[]", "3", R"(\"x\")", " null "}) {
    EXPECT_TRUE(s.call("etl_upsert_template",
                       std::string(R"({"params":{"workspaceId":"w","name":")") + schema + R"(","schemaJson":")" +
                           schema + "\"}}")
                    .ok)
        << schema;
  }
  // Exactly four also shows that the refused calls above stored nothing.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM extraction_templates"), 4);
}

TEST(ExtractionTemplates, UpsertListLookUpDelete) {
  SummaryStore s;
  // The members are pasted in after schemaJson, so they must be empty or start with a comma.
  auto upsert = [&](const std::string& members) {
    return s.ok("etl_upsert_template", R"({"params":{"workspaceId":"w","name":"claim","schemaJson":"{}")" + members + "}}");
  };
  json::Value first = upsert(R"(,"description":"expenses","fingerprint":"fp")");
  // The same workspace and name hit the same row, so the id stays. The fields left out this time
  // are cleared, not kept from the first call.
  json::Value second = upsert("");
  EXPECT_EQ(str(second, "id"), str(first, "id"));
  // The answer to the second call carries one time in both fields, while the look-up below finds
  // the creation time of the first call still stored.
  EXPECT_EQ(str(second, "createdAt"), str(second, "updatedAt"));
  EXPECT_EQ(second.get("description"), nullptr);
  json::Value found = s.ok("etl_get_template_by_name", R"({"workspaceId":"w","name":"claim"})");
  EXPECT_EQ(str(found, "createdAt"), str(first, "createdAt"));
  EXPECT_EQ(str(found, "updatedAt"), str(second, "updatedAt"));
  EXPECT_EQ(found.get("description"), nullptr);
  EXPECT_EQ(found.get("fingerprint"), nullptr);

  // Names differ by case, so this is a new template beside "claim". Its empty description is kept
  // as an empty string and not turned into an absent one.
  s.ok("etl_upsert_template", R"({"params":{"workspaceId":"w","name":"Claim","schemaJson":"{}","description":""}})");
  // The params may also come as an array, in the order workspace, name, schema.
  s.ok("etl_upsert_template", R"({"params":["w","a","{}"]})");
  json::Value list = s.ok("etl_list_templates", R"({"workspaceId":"w"})");
  std::vector<std::string> names;
  for (const auto& t : list.as_array()) names.push_back(str(t, "name"));
  // The list is in byte order, with capitals before small letters; an order that ignores case
  // would put "a" first.
  EXPECT_EQ(names, (std::vector<std::string>{"Claim", "a", "claim"}));
  EXPECT_EQ(str(list.as_array()[0], "description"), "");
  EXPECT_EQ(s.call("etl_list_templates", R"({"workspaceId":"none"})").body, "[]");
  // Looking up what is not there answers null and is no error, unlike deleting it further down.
  EXPECT_EQ(s.call("etl_get_template_by_id", R"({"templateId":"unknown"})").body, "null");
  EXPECT_EQ(s.call("etl_get_template_by_name", R"({"workspaceId":"w","name":"CLAIM"})").body, "null");
  EXPECT_EQ(str(s.ok("etl_get_template_by_id", R"({"templateId":")" + str(first, "id") + "\"}"), "name"), "claim");

  EXPECT_EQ(s.fail("etl_delete_template", R"({"templateId":"unknown"})"), "resource not found: unknown");
  EXPECT_EQ(s.call("etl_delete_template", R"({"templateId":")" + str(first, "id") + "\"}").body,
            quoted(str(first, "id")));
  EXPECT_EQ(s.call("etl_get_template_by_id", R"({"templateId":")" + str(first, "id") + "\"}").body, "null");
}

TEST(Extractions, PutListCountAndCascade) {
  SummaryStore s;
  std::string ws_a = s.workspace("A");
  std::string doc = s.create_id(ws_a, "claim.pdf", "file");
  // The template belongs to another workspace than the document, so that the answer can show which
  // of the two an extraction takes.
  std::string tpl = str(s.ok("etl_upsert_template", R"({"params":{"workspaceId":"B","name":"t","schemaJson":"{}"}})"), "id");
  auto put = [&](const std::string& members) {
    return s.call("etl_put_extraction",
                  R"({"params":{"resourceId":")" + doc + R"(","templateId":")" + tpl + "\"" + members + "}}");
  };
  struct Bad {
    std::string members, error;
  } bad[] = {
      {R"(,"fieldsJson":"")", "validation: fields_json must not be empty"},
      {R"(,"fieldsJson":"{")", "validation: fields_json is not valid JSON: "},
      {R"(,"fieldsJson":"{}","source":"Extracted")",
       "validation: source must be 'extracted' or 'generated', got 'Extracted'"},
  };
  // The loop compares only the start of the answer, because the words of the JSON reader follow
  // the second message. The third row shows that the source is matched with its case.
  for (const Bad& b : bad) {
    auto a = put(b.members);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.body.starts_with(b.error)) << a.body;
  }
  // With valid fields, a missing resource and a missing template are refused in the same words,
  // each with the id that was not found.
  EXPECT_EQ(s.fail("etl_put_extraction", R"({"params":{"resourceId":"nope","templateId":")" + tpl + R"(","fieldsJson":"{}"}})"),
            "resource not found: nope");
  EXPECT_EQ(s.fail("etl_put_extraction", R"({"params":{"resourceId":")" + doc + R"(","templateId":"nope","fieldsJson":"{}"}})"),
            "resource not found: nope");

  // A generated extraction reports full confidence: the 0.4 sent here comes back as 1.0. Its
  // workspace is that of the template.
  json::Value generated = *json::parse(put(R"(,"fieldsJson":"[1,2]","source":"generated","confidence":0.4)").body);
  EXPECT_EQ(generated.get("confidence")->as_number(), 1.0);
  EXPECT_EQ(str(generated, "workspaceId"), "B");
  // Without a source the extraction counts as extracted, and a confidence that was not given is
  // left out of the answer altogether.
  auto extracted = put(R"(,"fieldsJson":"{}","modelId":"m")");
  EXPECT_EQ(extracted.body.find("confidence"), std::string::npos) << extracted.body;
  EXPECT_NE(extracted.body.find(R"("source":"extracted")"), std::string::npos);
  // An extracted confidence above 1 is accepted and comes back as 1.7, not cut to 1.
  EXPECT_TRUE(put(R"(,"fieldsJson":"{}","confidence":1.7)").ok);
  // Gives the three rows the dates 2020-01-01 to 2020-01-03 in the order they were put, since
  // calls made so close together could share a time. The newest, with confidence 1.7, must then
  // come first. The pattern works for row ids of one digit.
  s.exec("UPDATE ext_generic SET extracted_at = '2020-01-0' || rowid");

  auto list = [&](const std::string& cmd, const std::string& args) { return s.ok(cmd, args).as_array(); };
  auto by_resource = list("etl_list_extractions_by_resource", R"({"resourceId":")" + doc + "\"}");
  ASSERT_EQ(by_resource.size(), 3u);
  EXPECT_EQ(by_resource[0].get("confidence")->as_number(), 1.7);
  // Left without its closing brace so that each call can add a limit or just close it.
  std::string template_args = R"({"templateId":")" + tpl + "\"";
  EXPECT_EQ(list("etl_list_extractions_by_template", template_args + R"(,"limit":0})").size(), 0u);
  // A negative limit means no limit, as in SQLite, while 0 really returns nothing.
  EXPECT_EQ(list("etl_list_extractions_by_template", template_args + R"(,"limit":-1})").size(), 3u);
  EXPECT_EQ(list("etl_list_extractions_by_template", template_args + R"(,"limit":1})").size(), 1u);
  EXPECT_EQ(list("etl_list_extractions_by_template", template_args + "}").size(), 3u);
  EXPECT_EQ(s.call("etl_count_extractions_by_template", template_args + "}").body, "3");
  EXPECT_EQ(s.call("etl_count_extractions_by_template", R"({"templateId":"none"})").body, "0");
  // Deleting the template takes its extractions along, so the count drops from 3 to 0.
  s.ok("etl_delete_template", template_args + "}");
  EXPECT_EQ(s.call("etl_count_extractions_by_template", template_args + "}").body, "0");
}

TEST(ExtractionCommands, LockTextAndSignedOut) {
  SummaryStore signed_out(false);
  // This must run before the poisoning, after which the calls in the loop fail on the lock.
  EXPECT_TRUE(signed_out.call("etl_upsert_template", R"({"params":{"workspaceId":"w","name":"n","schemaJson":"{}"}})").ok);
  signed_out.state->db.poison_for_test();
  // Both commands get the same arguments; the list command has no use for the name, but the lock
  // is still what it reports.
  for (const char* cmd : {"etl_list_templates", "etl_get_template_by_name"}) {
    EXPECT_EQ(signed_out.fail(cmd, R"({"workspaceId":"w","name":"n"})"),
              "db lock: poisoned lock: another task failed inside")
        << cmd;
  }
}

}  // namespace
}  // namespace kw::test
