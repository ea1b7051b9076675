// The metadata commands through the dispatcher: the metadata view of one
// resource, memory recall, forget and export, and similar resources.
#include <regex>

#include <gtest/gtest.h>

#include "common/time.h"
#include "summary/summary_fixture.h"

namespace kw::test {
namespace {

// One row for add_meta, with defaults for whatever a test does not care about. Tests fill it with
// designated initializers, which C++ accepts only in the order of these members, so moving one
// breaks its callers.
struct Meta {
  std::string resource;
  std::string kind;
  double importance = 0.5;
  std::string domain = "ai-organize";
  std::string content = "{}";
  std::optional<std::string> model = "m";
  std::string updated = "2026-01-01T00:00:00+00:00";
};

// Inserts straight into the table, which lets a test choose the domain and the times itself. The
// creation time is fixed and differs from the default update time, so the export test would notice
// if the two were swapped. An empty model is stored as NULL.
void add_meta(SummaryStore& s, const Meta& m) {
  s.exec("INSERT INTO resource_metadata (resource_id, metadata_kind, importance, domain, content_json, model_id, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2025-12-31T00:00:00+00:00', ?7)",
         {sqlite::param(m.resource), sqlite::param(m.kind), sqlite::param(m.importance), sqlite::param(m.domain),
          sqlite::param(m.content), sqlite::param(m.model), sqlite::param(m.updated)});
}

// Keeps the order of the answer, so a comparison with its result checks the sorting too.
std::vector<std::string> kinds_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& r : list.as_array()) out.push_back(str(r, "metadataKind"));
  return out;
}

TEST(ResourceMetadata, ViewAndKindFilter) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.create_id(ws, "a.txt", "file");
  auto view = [&](const std::string& more) {
    return s.call("get_resource_metadata", s.args(ws, id, more)).body;
  };
  // The time is set when the resource is created and is not known beforehand, so it is read back
  // for the expected text.
  std::string updated = s.text("SELECT updated_at FROM resources WHERE id = ?1", {sqlite::param(id)});
  // The whole answer is compared, which fixes the order of the members and shows that unset fields
  // are written as null and not left out.
  EXPECT_EQ(view(""), R"({"resourceId":")" + id + R"(","name":"a.txt","relPath":"a.txt","kind":"file","docType":null,)"
                          R"("classification":null,"docDate":null,"docLanguage":null,"metadataJson":null,)"
                          R"("description":null,"aiState":"none","updatedAt":")" + updated + R"(","metadata":[]})");

  // The kinds go in out of alphabetical order, and neither the order of insertion nor that of
  // importance would give the expected list.
  add_meta(s, {.resource = id, .kind = "subjects", .importance = 0.7, .model = std::nullopt});
  add_meta(s, {.resource = id, .kind = "full", .importance = 1});
  add_meta(s, {.resource = id, .kind = "entities.party"});
  json::Value all = *json::parse(view(""));
  EXPECT_EQ(kinds_of(*all.get("metadata")), (std::vector<std::string>{"entities.party", "full", "subjects"}));
  // The requested kinds act as a set: they are asked for as subjects, full and still come back
  // sorted.
  std::string body = view(R"(,"includeMetadataKinds":["subjects","full"])");
  EXPECT_EQ(kinds_of(*json::parse(body)->get("metadata")), (std::vector<std::string>{"full", "subjects"}));
  EXPECT_NE(body.find(R"("metadataKind":"subjects","importance":0.7,"domain":"ai-organize","contentJson":"{}",)"
                      R"("modelId":null)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("importance":1.0)"), std::string::npos) << body;
  // A kind in the wrong case matches nothing, yet the view of the resource itself is still
  // returned.
  EXPECT_TRUE(kinds_of(*json::parse(view(R"(,"includeMetadataKinds":["Full"])"))->get("metadata")).empty());
  // An empty filter list means no filter, so all three rows come back.
  EXPECT_EQ(kinds_of(*json::parse(view(R"(,"includeMetadataKinds":[])"))->get("metadata")).size(), 3u);
  // A resource asked for under another workspace looks just like an unknown one: both give null.
  EXPECT_EQ(s.call("get_resource_metadata", s.args("workspace-other", id)).body, "null");
  EXPECT_EQ(s.call("get_resource_metadata", s.args(ws, "unknown")).body, "null");
}

TEST(MemoryRecall, KindsLimitsAndSince) {
  SummaryStore s;
  auto log = [&](const std::string& ws, const std::string& kind, const std::string& at,
                 std::optional<std::string> payload = "p") {
    s.exec("INSERT INTO meta_operations (workspace_id, resource_id, operation_kind, payload_summary, created_at) "
           "VALUES (?1, NULL, ?2, ?3, ?4)",
           {sqlite::param(ws), sqlite::param(kind), sqlite::param(payload), sqlite::param(at)});
  };
  // One entry per second over two minutes, 60 of each kind, with the filter entries on the odd
  // seconds.
  for (int i = 0; i < 120; ++i) log("w", i % 2 ? "filter" : "find_similar", fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60));
  // The newest entry of this workspace and the 121st row, which the exact answer further down
  // relies on. It has no payload, to show how that is written.
  log("w", "put_metadata", "2026-06-01T00:00:00+00:00", std::nullopt);
  // Newer than everything in "w", so it would come first in the answer if the workspace were not
  // checked.
  log("other", "filter", "2026-07-01T00:00:00+00:00");
  auto recall = [&](const std::string& members) {
    return s.call("memory_recall", R"({"request":{"workspaceId":"w")" + members + "}}");
  };
  auto count = [&](const std::string& members) {
    auto a = recall(members);
    EXPECT_TRUE(a.ok) << a.body;
    return json::parse(a.body)->as_array().size();
  };
  // The whole history; without `since` only the last day counts.
  const std::string ever = R"(,"since":"1970-01-01T00:00:00+00:00")";
  // The limit is 20 when absent and is otherwise held between 1 and 100, so 0 and -5 give one
  // entry and 500 gives 100 of the 121. "all" and an empty kind both switch the filter off. The
  // start time is inclusive: from 00:01:50 there are the 10 entries up to 00:01:59 and the one
  // from June, 11 in all. hygiene_delete is a known kind without entries here, so it counts 0 and
  // is not refused.
  struct Row {
    std::string members;
    size_t count;
  } rows[] = {
      {"", 0},
      {ever, 20},
      {ever + R"(,"limit":0)", 1},
      {ever + R"(,"limit":-5)", 1},
      {ever + R"(,"limit":500)", 100},
      {ever + R"(,"limit":50,"operationKind":"all")", 50},
      {ever + R"(,"limit":50,"operationKind":"")", 50},
      {ever + R"(,"limit":100,"operationKind":"filter")", 60},
      {ever + R"(,"limit":100,"operationKind":"hygiene_delete")", 0},
      {R"(,"limit":100,"since":"2026-01-01T00:01:50+00:00")", 11},
      {R"(,"limit":100,"since":"2026-06-01T00:00:00+00:00")", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(count(r.members), r.count) << r.members;
  // With a limit of 1 the newest entry is the one returned.
  EXPECT_EQ(recall(ever + R"(,"limit":1)").body,
            R"([{"id":121,"workspaceId":"w","resourceId":null,"operationKind":"put_metadata","payloadSummary":null,)"
            R"("createdAt":"2026-06-01T00:00:00+00:00"}])");
  // Kinds are matched exactly, with case and underscore, and an unknown one is an error that
  // repeats the word as it was sent.
  for (const char* word : {"ALL", "Filter", "find-similar"}) {
    auto a = recall(std::string(R"(,"operationKind":")") + word + "\"");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, std::string("unknown operation_kind: ") + word);
  }
}

TEST(MemoryRecall, WithoutSinceTheLastDay) {
  SummaryStore s;
  // The clock is read once so that all entries are measured from the same moment. The command
  // reads it a little later, which can only make entries look older; the one-minute margin inside
  // the day absorbs that delay.
  auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  struct Entry {
    const char* name;
    std::string at;
    bool recalled;
  } entries[] = {
      {"an hour ago", rfc3339(now - minutes(60)), true},
      {"a minute inside the day", rfc3339(now - minutes(24 * 60 - 1)), true},
      {"a minute before the day", rfc3339(now - minutes(24 * 60 + 1)), false},
      {"long ago", "2020-01-01T00:00:00+00:00", false},
  };
  for (const auto& e : entries) {
    s.exec("INSERT INTO meta_operations (workspace_id, operation_kind, payload_summary, created_at) "
           "VALUES ('w', 'filter', ?1, ?2)",
           {sqlite::param(e.name), sqlite::param(e.at)});
  }
  json::Value got = s.ok("memory_recall", R"({"request":{"workspaceId":"w"}})");
  std::vector<std::string> recalled;
  for (const auto& op : got.as_array()) recalled.push_back(str(op, "payloadSummary"));
  // The entries must also come back newest first.
  EXPECT_EQ(recalled, (std::vector<std::string>{"an hour ago", "a minute inside the day"}));
}

TEST(MemoryForget, GuardsScopesAndUserDomain) {
  SummaryStore s;
  std::string ws = s.workspace("A");
  std::string other_ws = s.workspace("B");
  std::string a = s.create_id(ws, "a.txt", "file");
  std::string b = s.create_id(ws, "b.txt", "file");
  std::string c = s.create_id(other_ws, "c.txt", "file");
  // Three rows for each of three resources, nine in all. The ocr row is in the user domain, the
  // other two in the default one.
  for (const auto& id : {a, b, c}) {
    add_meta(s, {.resource = id, .kind = "full"});
    add_meta(s, {.resource = id, .kind = "subjects"});
    add_meta(s, {.resource = id, .kind = "ocr", .domain = "user"});
  }
  // The workspace is a parameter so that the same resource can be addressed from its own workspace
  // and from a foreign one.
  auto forget_in = [&](const std::string& workspace, const std::string& members) {
    return s.call("memory_forget", R"({"request":{"workspaceId":")" + workspace + "\"" + members + "}}");
  };
  auto forget = [&](const std::string& members) { return forget_in(ws, members); };
  // The two refusals: one for giving a resource id together with the confirmation for the whole
  // workspace, the other for giving neither of them.
  const std::string both = "memory_forget: confirm_full_workspace=true 时不能同时传 resource_id(避免误删)";
  const std::string neither = "memory_forget: 至少传 resource_id 或 confirm_full_workspace=true 之一";
  // Even an empty resource id counts as given and conflicts with the confirmation.
  EXPECT_EQ(forget(R"(,"confirmFullWorkspace":true,"resourceId":"")").body, both);
  EXPECT_EQ(forget("").body, neither);
  // An explicit false is the same as no confirmation, and a kind alone does not name a scope.
  EXPECT_EQ(forget(R"(,"confirmFullWorkspace":false,"metadataKind":"full")").body, neither);
  // The refused calls must not have deleted anything before they failed.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resource_metadata"), 9);

  // A resource of another workspace is out of the call's reach, with or without a kind.
  EXPECT_EQ(forget(R"(,"resourceId":")" + c + R"(","metadataKind":"full")").body, R"({"deleted":0})");
  // A foreign resource gives a plain count of 0, not an error, so the answer does not tell that
  // the resource exists.
  EXPECT_EQ(forget(R"(,"resourceId":")" + c + "\"").body, R"({"deleted":0})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resource_metadata WHERE resource_id = ?1", {sqlite::param(c)}), 3);
  // The same request from the right workspace deletes the row, which shows that the workspace was
  // what stopped it above.
  EXPECT_EQ(forget_in(other_ws, R"(,"resourceId":")" + c + R"(","metadataKind":"full")").body, R"({"deleted":1})");
  EXPECT_EQ(forget_in(other_ws, R"(,"resourceId":")" + c + R"(","metadataKind":"nope")").body, R"({"deleted":0})");
  // Only two of the three rows go: without a kind, the row in the user domain is left alone.
  EXPECT_EQ(forget(R"(,"resourceId":")" + a + "\"").body, R"({"deleted":2})");
  // Repeating the call is no error; it finds nothing more to delete, although the user row is
  // still there.
  EXPECT_EQ(forget(R"(,"resourceId":")" + a + "\"").body, R"({"deleted":0})");
  EXPECT_EQ(forget(R"(,"confirmFullWorkspace":true,"metadataKind":"ocr")").body, R"({"deleted":2})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resource_metadata WHERE domain = 'user'"), 3);
  // Of its three rows c has lost just the one deleted from its own workspace.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resource_metadata WHERE resource_id = ?1", {sqlite::param(c)}), 2);
}

TEST(FindSimilar, LimitsHitsAndLogPayload) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string top = s.create_id(ws, "top.txt", "file");
  // The only row with a party and the one with the highest importance, 0.9 against the default
  // 0.5.
  add_meta(s, {.resource = top, .kind = "entities.party", .importance = 0.9, .content = R"(["甲公司"])"});
  // With the resource above this makes 521 candidates, enough to go past the upper limit of 500.
  // The rows are inserted directly, with the id serving as name and path too.
  for (int i = 0; i < 520; ++i) {
    std::string id = fmt::format("r{}", i);
    s.exec("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
           "manifest_path) VALUES (?1, ?2, 'file', 'document', ?1, ?1, 't', 't', 'm')",
           {sqlite::param(id), sqlite::param(ws)});
    add_meta(s, {.resource = id, .kind = "full"});
  }
  auto find = [&](const std::string& members) {
    return *json::parse(s.call("find_similar_resources", R"({"request":{"workspaceId":")" + ws + "\"" + members + "}}").body);
  };
  // The limit is 50 by default and is held between 1 and 500. A party matches as part of a longer
  // name, 甲 in 甲公司, and when two are given both must be found. An empty document type is still a
  // filter, and here it matches nothing.
  struct Row {
    const char* members;
    uint64_t total;
  } rows[] = {{"", 50}, {R"(,"limit":0)", 1}, {R"(,"limit":1000)", 500}, {R"(,"parties":["甲"])", 1},
              {R"(,"parties":["甲","乙"])", 0}, {R"(,"docType":"")", 0}};
  for (const Row& r : rows) {
    json::Value v = find(r.members);
    // The total is the number of hits returned, not of all matches: without members it is 50
    // although 521 rows exist.
    EXPECT_EQ(static_cast<uint64_t>(v.get("total")->as_int()), r.total) << r.members;
    EXPECT_EQ(v.get("hits")->as_array().size(), r.total) << r.members;
  }
  // With room for a single hit, the resource of the highest importance is the one returned.
  std::string body =
      s.call("find_similar_resources", R"({"request":{"workspaceId":")" + ws + R"(","limit":1,"amountMin":5}})").body;
  EXPECT_EQ(body, R"({"hits":[{"resourceId":")" + top + R"(","name":"top.txt","relPath":"top.txt",)"
                  R"("metadataKind":"entities.party","importance":0.9,"domain":"ai-organize",)"
                  R"("contentJson":"[\"甲公司\"]"}],"total":1})");
  // The six calls of the table and the one above each leave an entry, also those that found
  // nothing.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM meta_operations WHERE operation_kind = 'find_similar' AND resource_id IS NULL"),
            7);
  // The ids follow the order of the calls, so 4, 5 and 6 are the last three rows of the table. The
  // payload writes None for a document type that was not given and Some("") for an empty one,
  // which keeps the two apart in the log.
  EXPECT_EQ(s.text("SELECT payload_summary FROM meta_operations WHERE id = 4"), R"(doc_type=None parties=["甲"] hit=1)");
  EXPECT_EQ(s.text("SELECT payload_summary FROM meta_operations WHERE id = 5"),
            R"(doc_type=None parties=["甲", "乙"] hit=0)");
  EXPECT_EQ(s.text("SELECT payload_summary FROM meta_operations WHERE id = 6"), R"(doc_type=Some("") parties=[] hit=0)");
}

TEST(MemoryExport, FileByteForByte) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.create_id(ws, "报告.txt", "file");
  // The content holds quotes, to show that the export writes it as an escaped string and not as
  // nested JSON.
  add_meta(s, {.resource = id, .kind = "full", .importance = 0.7, .content = R"({"k":"v"})",
               .updated = "2026-02-01T00:00:00+00:00"});
  // A row of the user domain without a model: it is exported as well when no domain is named, and
  // its model becomes null.
  add_meta(s, {.resource = id, .kind = "ocr", .domain = "user", .model = std::nullopt});
  json::Value result = s.ok("memory_export", R"({"request":{"workspaceId":")" + ws + R"(","outputFilename":"m.json"}})");
  fs::path file = s.profile_dir() / "memory_exports/m.json";
  std::string text = read_file(file);
  // The match keeps iterators into text, so text must stay alive and unchanged for as long as at
  // is used.
  std::smatch at;
  // The export time comes from the clock, so it is taken from the file and put into the expected
  // text.
  ASSERT_TRUE(std::regex_search(text, at, std::regex(R"re("exportedAt": "([^"]+)")re")));
  // Builds one item as the pretty writer lays it out, with sorted keys. The content and the model
  // are passed as finished JSON, quotes included, because the model may also be null.
  auto item = [&](std::string content, std::string created_updated, std::string domain, std::string importance,
                  std::string kind, std::string model, std::string updated) {
    return "    {\n      \"contentJson\": " + content + ",\n      \"createdAt\": \"" + created_updated +
           "\",\n      \"domain\": \"" + domain + "\",\n      \"importance\": " + importance +
           ",\n      \"metadataKind\": \"" + kind + "\",\n      \"modelId\": " + model +
           ",\n      \"resource\": {\n        \"id\": \"" + id + "\",\n        \"name\": \"报告.txt\",\n        "
           "\"relPath\": \"报告.txt\",\n        \"workspaceId\": \"" + ws + "\"\n      },\n      \"resourceId\": \"" + id +
           "\",\n      \"updatedAt\": \"" + updated + "\"\n    }";
  };
  // The stored 0.7 comes out as 0.699999988079071, the nearest 32-bit float written with the
  // digits of a double, while the metadata view shows 0.7. The 0.5 is exact in both and does not
  // change.
  std::string expected = "{\n  \"count\": 2,\n  \"exportedAt\": \"" + at[1].str() + "\",\n  \"items\": [\n" +
                         item(R"("{\"k\":\"v\"}")", "2025-12-31T00:00:00+00:00", "ai-organize", "0.699999988079071",
                              "full", "\"m\"", "2026-02-01T00:00:00+00:00") +
                         ",\n" +
                         item("\"{}\"", "2025-12-31T00:00:00+00:00", "user", "0.5", "ocr", "null",
                              "2026-01-01T00:00:00+00:00") +
                         "\n  ],\n  \"workspaceId\": \"" + ws + "\"\n}";
  EXPECT_EQ(text, expected);
  // Both sides go through to_text, which sorts the keys, so this checks the members and not their
  // order. The path is written as a JSON string to escape whatever characters it holds, and bytes
  // must equal the length of the file just read.
  EXPECT_EQ(json::to_text(result), json::to_text(*json::parse(
      R"({"outputPath":"memory_exports/m.json","absolutePath":)" + json::to_text(json::Value(file.string())) +
      R"(,"itemCount":2,"bytes":)" + std::to_string(text.size()) + "}")));

  auto count_of = [&](const std::string& members) {
    json::Value r = s.ok("memory_export", R"({"request":{"workspaceId":")" + ws + "\"" + members + "}}");
    return r.get("itemCount")->as_int();
  };
  // An empty list of domains means all domains.
  EXPECT_EQ(count_of(R"(,"includeDomains":[],"outputFilename":"m.json")"), 2);
  EXPECT_EQ(count_of(R"(,"includeDomains":["user"],"outputFilename":"m.json")"), 1);
  // The two filters must both hold: the only user row is of kind ocr, so asking for full leaves
  // nothing.
  EXPECT_EQ(count_of(R"(,"includeDomains":["user"],"includeKinds":["full"],"outputFilename":"m.json")"), 0);
  // An unknown kind in the list is ignored and does not spoil the known one beside it.
  EXPECT_EQ(count_of(R"(,"includeKinds":["full","nope"],"outputFilename":"m.json")"), 1);
  // Each export replaces the file of the same name, so it now holds the one item of the last call.
  // Position 4 is right after the brace, the newline and two blanks.
  EXPECT_EQ(read_file(file).find("\"count\": 1,"), 4u);
  // Without a name the file is called after the workspace and the time, with eight digits for the
  // date and six for the time of day.
  json::Value named = s.ok("memory_export", R"({"request":{"workspaceId":")" + ws + R"("}})");
  EXPECT_TRUE(std::regex_match(str(named, "outputPath"),
                               std::regex("memory_exports/metadata_export_" + ws + R"(_\d{8}T\d{6}\.json)")));
  // An unknown workspace is no error; its export just has no items.
  EXPECT_EQ(s.ok("memory_export", R"({"request":{"workspaceId":"none"}})").get("itemCount")->as_int(), 0);
}

TEST(MemoryExport, TellsWhetherAnExportOfTheNameIsThere) {
  SummaryStore s;
  std::string ws = s.workspace();
  // Asking before any export answers false and not an error.
  EXPECT_EQ(json::to_text(s.ok("memory_export_exists", R"({"outputFilename":"m.json"})")), "false");
  s.ok("memory_export", R"({"request":{"workspaceId":")" + ws + R"(","outputFilename":"m.json"}})");
  EXPECT_EQ(json::to_text(s.ok("memory_export_exists", R"({"outputFilename":"m.json"})")), "true");
  EXPECT_EQ(json::to_text(s.ok("memory_export_exists", R"({"outputFilename":"n.json"})")), "false");
  // The question applies the same rule to names as the export and answers with the same text. An
  // empty name is refused here already, whereas the export gets as far as the write before it
  // fails.
  for (const char* name : {"../escape.json", "a/b.json", "", ".."}) {
    auto a = s.call("memory_export_exists", std::string(R"({"outputFilename":")") + name + "\"}");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_TRUE(a.body.starts_with("memory_export: output file name must be a plain file name: ")) << a.body;
  }
}

TEST(MemoryExport, NamesThatLeaveTheFolderAreRefused) {
  SummaryStore s;
  // The doubled backslashes pass through C++ and then JSON, so the command sees a single one in
  // a\b.json. Backslashes and drive prefixes are refused on every platform, including those where
  // they are ordinary characters in a name.
  for (const char* name : {"../escape.json", "a/b.json", "a\\\\b.json", "C:x.json", ".", ".."}) {
    auto a = s.call("memory_export", std::string(R"({"request":{"workspaceId":"w","outputFilename":")") + name + "\"}}");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_TRUE(a.body.starts_with("memory_export: output file name must be a plain file name: ")) << a.body;
  }
  // An empty name is the folder itself: the write fails and leaves nothing.
  EXPECT_EQ(s.fail("memory_export", R"({"request":{"workspaceId":"w","outputFilename":""}})"),
            "write memory export: Is a directory");
  EXPECT_TRUE(fs::is_empty(s.profile_dir() / "memory_exports"));
  // The default file name contains the workspace id, so an id with a path in it must not lead out
  // of the folder either.
  auto slash_ws = s.call("memory_export", R"({"request":{"workspaceId":"../w"}})");
  EXPECT_FALSE(slash_ws.ok);
  // From the export folder "../escape.json" would land in the profile folder, so that is checked
  // along with the root of the test directory.
  EXPECT_FALSE(fs::exists(s.profile_dir() / "escape.json"));
  EXPECT_FALSE(fs::exists(s.dir.path() / "escape.json"));

  SummaryStore signed_out(false);
  EXPECT_EQ(signed_out.fail("memory_export", R"({"request":{"workspaceId":"w"}})"), "请先登录后再操作本地文件");
  // With the table gone the database error replaces the request to sign in, which shows that the
  // rows are read before the sign-in is checked.
  signed_out.exec("DROP TABLE resource_metadata");
  EXPECT_EQ(signed_out.fail("memory_export", R"({"request":{"workspaceId":"w"}})"),
            "no such table: resource_metadata");
}

}  // namespace
}  // namespace kw::test
