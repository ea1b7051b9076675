// The statements behind every change to the tree (create, rename, move
// within and across workspaces, copy, import, delete) as the engine ran
// them, gathered by a trace while the commands ran. Each must reach the
// tables that grow with the files through an index: a statement that scans
// one costs a read of the whole table per call, and a person deleting or
// moving a thousand files one call after another waits for a thousand.
#include <sqlite3.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace kw::test {
namespace {

// The text of every statement the connection ran while this lives.
class StatementTrace {
 public:
  explicit StatementTrace(sqlite::Connection& db) : db_(db.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::seen, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  const std::set<std::string>& statements() const { return statements_; }

 private:
  static int seen(unsigned, void* self, void* statement, void*) {
    // The statement's own text, not that of a trigger it runs.
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement)))
      static_cast<StatementTrace*>(self)->statements_.insert(sql);
    return 0;
  }

  sqlite3* db_;
  std::set<std::string> statements_;
};

// Tables whose rows grow with the files and their moves.
constexpr const char* kGrowingTables[] = {"resources", "path_history", "file_summaries"};

// The names a plan may give such a table in `sql`: its own and any alias.
std::set<std::string> growing_table_names(const std::string& sql) {
  static const std::set<std::string> not_aliases{"WHERE", "SET", "ON", "JOIN", "LEFT", "CROSS", "INNER", "GROUP",
                                                 "ORDER", "LIMIT", "USING", "INDEXED", "NOT", "VALUES", "UNION",
                                                 "DEFAULT", "SELECT"};
  std::set<std::string> names;
  for (const char* table : kGrowingTables) {
    names.insert(table);
    std::regex alias(std::string(R"(\b)") + table + R"(\s+(?:AS\s+)?([A-Za-z_][A-Za-z_0-9]*))", std::regex::icase);
    for (std::sregex_iterator it(sql.begin(), sql.end(), alias), end; it != end; ++it) {
      std::string name = (*it)[1];
      std::string upper = name;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!not_aliases.contains(upper)) names.insert(name);
    }
  }
  return names;
}

// The plan lines of `sql` that read a growing table whole.
std::vector<std::string> scans_of_growing_tables(sqlite::Connection& db, const std::string& sql) {
  auto lines = db.query_plan(sql);
  EXPECT_TRUE(lines.ok()) << sql << ": " << (lines ? "" : lines.error().message);
  std::vector<std::string> scans;
  if (!lines) return scans;
  auto names = growing_table_names(sql);
  for (const auto& line : *lines) {
    if (!line.starts_with("SCAN ")) continue;
    std::string target = line.substr(5, line.find(' ', 5) - 5);
    if (names.contains(target)) scans.push_back(line);
  }
  return scans;
}

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
  return out;
}

TEST(StatementPlans, TreeChangesReadTheGrowingTablesThroughIndexes) {
  Store s;
  std::string ws = s.workspace();
  std::string other = s.workspace("O");
  std::set<std::string> statements;
  {
    StatementTrace trace(s.db());
    std::string docs = s.create_id(ws, "docs", "folder");
    std::string inner = s.create_id(ws, "inner", "folder", docs);
    std::string a = s.create_id(ws, "a.txt", "file", inner);
    std::string b = s.create_id(ws, "b.txt", "file", inner);
    std::string dest = s.create_id(ws, "dest", "folder");
    s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + docs + R"(","name":"papers"}})");
    s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + a +
                                R"(","name":"c.txt","tags":["k"],"description":"d"}})");
    s.ok("move_resource", R"({"params":{"resourceId":")" + b + R"(","targetWorkspaceId":")" + ws +
                              R"(","targetParentId":")" + dest + R"("}})");
    s.ok("move_resource", R"({"params":{"resourceId":")" + inner + R"(","targetWorkspaceId":")" + ws + R"("}})");
    s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + inner + R"(","targetWorkspaceId":")" + ws +
                                   R"(","targetParentId":")" + dest + R"(","targetName":"copy"}})");
    s.ok("import_resources", R"({"params":{"workspaceId":")" + ws + R"(","parentId":")" + dest +
                                 R"(","files":[{"fileName":"x.txt","relativePath":"in/x.txt","bytes":[104]},)"
                                 R"({"fileName":"y.txt","relativePath":"in/deep/y.txt","bytes":[105]}]}})");
    s.ok("move_resource", R"({"params":{"resourceId":")" + dest + R"(","targetWorkspaceId":")" + other + R"("}})");
    s.ok("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[)" + quoted_list({a, docs}) + "]}");
    s.ok("delete_resources", R"({"workspaceId":")" + other + R"(","resourceIds":[)" + quoted_list({b, dest}) + "]}");
    statements = trace.statements();
  }
  ASSERT_GT(statements.size(), 20u);
  for (const auto& sql : statements) {
    auto scans = scans_of_growing_tables(s.db(), sql);
    EXPECT_TRUE(scans.empty()) << sql << "\n  " << (scans.empty() ? "" : scans.front());
  }
}

}  // namespace
}  // namespace kw::test
