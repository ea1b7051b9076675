/*
 * Drives the query commands end to end and compares their full answer text. QueryCommands puts an
 * AppState holding a one-file index into an AppHandle, registers the commands on a Dispatcher, and
 * sends JSON arguments through call(). The cases cover argument errors, normal answers, the
 * profile folder that previews need, and a poisoned database lock. The last test skips the
 * dispatcher and calls the search function on a file database, to check that a command reads from
 * a single snapshot while another connection writes.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "commands/queries.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "json/reader.h"
#include "shell/dispatcher.h"
#include "support/temp_dir.h"

namespace kw::commands {
namespace {

// The query commands as the page calls them: JSON arguments in, one answer out.
class QueryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_unique<AppState>();
    auto db = db::open_memory_database();
    ASSERT_TRUE(db.ok());
    {
      // The lock is held only inside this block, so the commands can take it later. One
      // dereference reaches the guard, two the connection pointer it protects, and three the
      // connection itself.
      auto lock = state->db.lock();
      **lock = std::move(db).value();
      auto& c = ***lock;
      ASSERT_TRUE(c.execute_batch(
                       "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
                       "updated_at, manifest_path, size_bytes) VALUES "
                       "('a', 'ws', 'file', 'pdf', 'report.pdf', 'report.pdf', '', '2024-05-01T00:00:00+00:00', '', 5);"
                       "INSERT INTO resources_fts (resource_id, name, rel_path, tags, description, summary) "
                       "VALUES ('a', 'report.pdf', 'report.pdf', '', '', '');"
                       "INSERT INTO path_history (resource_id, from_rel_path, to_rel_path, moved_by, moved_at) "
                       "VALUES ('a', 'x/report.pdf', 'report.pdf', 'ai', '2024-05-02T00:00:00+00:00')")
                      .ok());
    }
    // Taken before ownership moves to app. Moving the unique_ptr does not move the AppState, so
    // this pointer stays valid for as long as app keeps the state.
    app_state = state.get();
    app.manage(std::move(state));
    register_query_commands(d);
  }

  std::string call(const std::string& name, std::string_view args) {
    shell::Answer answer;
    // The responder writes into the local answer, which is read as soon as invoke returns. This
    // works only for commands that answer before invoke comes back.
    shell::Call c{name, *json::parse(args), shell::Responder([&](shell::Answer a) { answer = std::move(a); })};
    EXPECT_TRUE(d.invoke(app, c)) << name;
    // The prefix folds the ok flag into the text, so one string comparison checks both the outcome
    // and the body.
    return (answer.ok ? "ok " : "err ") + answer.body;
  }

  shell::AppHandle app{shell::HostHooks{}};
  shell::Dispatcher d;
  AppState* app_state = nullptr;
};

TEST_F(QueryCommands, ArgumentsAndAnswers) {
  // Answers are compared as whole strings, so key order counts, and so does the difference between
  // a null and a left-out key: search writes "nextCursor":null, while the overview omits absent
  // fields. For optional arguments null equals absent, as limit and filter show.
  // list_placement_corrections requires its limit and rejects 10.5, and template names are
  // case-sensitive. The single resource is a 5-byte file, so foldersOnly and the folder filter
  // give totals of 0. The preview case fails because SetUp manages no ProfileState.
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"search_resource_nodes", R"({"workspaceId":"ws","query":"re"})",
       R"(ok {"items":[{"node":{"id":"a","name":"report.pdf","type":"file","resourceKind":"pdf","extension":"pdf",)"
       R"("updatedAt":"2024-05-01T00:00:00+00:00","size":"5 B","rawSizeBytes":5,"relPath":"report.pdf",)"
       R"("hasChildren":false,"childCount":0,"aiState":"none","securityState":"plain"},"ancestors":[],"score":0.6}],)"
       R"("nextCursor":null,"total":1})"},
      {"search_resource_nodes", R"({"workspaceId":"ws","query":"re","foldersOnly":true,"limit":null})",
       R"(ok {"items":[],"nextCursor":null,"total":0})"},
      {"search_resource_nodes", R"({"workspaceId":"ws"})",
       "err invalid args `query` for command `search_resource_nodes`: command search_resource_nodes missing "
       "required key query"},
      {"query_folder_overview", R"({"workspaceId":"ws","folderPath":"/","limit":null})",
       R"(ok {"children":[{"id":"a","name":"report.pdf","kind":"file","relPath":"report.pdf","lifecycle":"draft",)"
       R"("sizeBytes":5,"updatedAt":"2024-05-01T00:00:00+00:00"}],"childrenTotal":1,"truncated":false})"},
      {"aggregate_resource_stats", R"({"workspaceId":"ws","groupBy":"kind"})",
       R"(ok {"total":1,"totalSize":5,"groups":[{"key":"file","count":1,"totalSize":5}],"groupBy":"kind"})"},
      {"aggregate_resource_stats", R"({"workspaceId":"ws","groupBy":"kind","filter":null})",
       R"(ok {"total":1,"totalSize":5,"groups":[{"key":"file","count":1,"totalSize":5}],"groupBy":"kind"})"},
      {"aggregate_resource_stats", R"({"workspaceId":"ws","groupBy":"kind","filter":{"kind":"folder"}})",
       R"(ok {"total":0,"totalSize":0,"groups":[],"groupBy":"kind"})"},
      {"aggregate_resource_stats", R"({"workspaceId":"ws","groupBy":"size","filter":{}})",
       "err sqlite: Query is not read-only"},
      {"list_placement_corrections", R"({"workspaceId":"ws","limit":5})",
       R"(ok [{"fromPath":"x/report.pdf","toPath":"report.pdf","movedAt":"2024-05-02T00:00:00+00:00",)"
       R"("movedBy":"ai","kind":"file"}])"},
      {"list_placement_corrections", R"({"workspaceId":"ws"})",
       "err invalid args `limit` for command `list_placement_corrections`: command list_placement_corrections "
       "missing required key limit"},
      {"list_placement_corrections", R"({"workspaceId":"ws","limit":10.5})",
       "err invalid args `limit` for command `list_placement_corrections`: invalid type: floating point `10.5`, "
       "expected i64"},
      {"filter_resources_command", R"({"request":{"workspaceId":"ws","template":"full_text","query":"report"}})",
       R"(ok {"items":[{"resourceId":"a","name":"report.pdf","relPath":"report.pdf","docType":null,)"
       R"("classification":null,"docDate":null,"docLanguage":null,"importance":null,)"
       R"("updatedAt":"2024-05-01T00:00:00+00:00"}],"total":1,"nextCursor":null,"degraded":false})"},
      {"filter_resources_command", R"({"request":{"workspaceId":"ws","template":"By_type"}})",
       "err invalid args `request` for command `filter_resources_command`: unknown variant `By_type`, expected one "
       "of `by_type`, `by_date`, `by_party`, `by_subject`, `composite`, `full_text`, `similar`, `by_recent`"},
      {"get_resource_preview", R"({"workspaceId":"ws","resourceId":"a"})", "err ProfileState 未初始化"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
}

TEST_F(QueryCommands, PreviewTakesTheProfileGuardFirst) {
  // The state now exists but names no folder, which gives a different error from having no state
  // at all.
  app.manage(std::make_unique<ProfileState>());
  EXPECT_EQ(call("get_resource_preview", R"({"workspaceId":"ws","resourceId":"a"})"),
            "err 请先登录后再操作本地文件");
  ::kw::testing::TempDir profile;
  {
    // The block releases the directory lock before the next command runs, since that command needs
    // the same directory.
    auto* state = app.try_state<ProfileState>();
    auto dir = state->dir.lock();
    **dir = profile.path();
  }
  // The row has no media type and the temporary folder no stored file, so the type falls back to
  // application/octet-stream and previewPath is left out.
  EXPECT_EQ(call("get_resource_preview", R"({"workspaceId":"ws","resourceId":"a"})"),
            R"(ok {"resourceId":"a","mimeType":"application/octet-stream","previewKind":"pdf"})");
  // An unknown resource is a successful answer with a null body, not an error.
  EXPECT_EQ(call("get_resource_preview", R"({"workspaceId":"ws","resourceId":"missing"})"), "ok null");
}

TEST_F(QueryCommands, PoisonedLockTexts) {
  // From here on, taking the database lock fails. Each command below must turn that into an error
  // answer, and the table keeps the exact wording, which is shorter for
  // list_placement_corrections.
  app_state->db.poison_for_test();
  struct Case {
    const char* command;
    const char* args;
    const char* prefix;
  } cases[] = {
      {"search_resource_nodes", R"({"workspaceId":"ws","query":"re"})", "db lock poisoned: "},
      {"query_folder_overview", R"({"workspaceId":"ws","folderPath":""})", "db lock poisoned: "},
      {"aggregate_resource_stats", R"({"workspaceId":"ws","groupBy":"kind"})", "db lock poisoned: "},
      {"list_placement_corrections", R"({"workspaceId":"ws","limit":1})", "db lock: "},
      {"filter_resources_command", R"({"request":{"workspaceId":"ws","template":"by_type"}})",
       "db lock poisoned: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), std::string("err ") + c.prefix + "poisoned lock: another task failed inside")
        << c.command;
  }
}

// Every statement of a read-only command sees the index as it was at its
// first read: a write that lands between two of its statements (here while
// the first one runs) shows in none of them. The search counts and pages
// its hit under folder A; its ancestor walk must say A too.
TEST(QueryCommandSnapshot, AWriteDuringACommandShowsInNoneOfItsStatements) {
  ::kw::testing::TempDir tmp;
  AppState state;
  // A database on disk is needed because a second connection has to open the same data.
  auto opened = db::open_index_database(tmp.path());
  ASSERT_TRUE(opened.ok());
  // This reference outlives the move of opened into state below: the pointer changes hands, but
  // the connection stays where it is.
  sqlite::Connection& db = **opened;
  ASSERT_TRUE(db.execute_batch(
                    "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, rel_path, "
                    "created_at, updated_at, manifest_path) VALUES "
                    "('A', 'ws', NULL, 'folder', 'folder', 'A', 'A', '', '', ''),"
                    "('B', 'ws', NULL, 'folder', 'folder', 'B', 'B', '', '', ''),"
                    "('f', 'ws', 'A', 'file', 'document', 'quokka notes.txt', 'A/quokka notes.txt', '', '', '')")
                  .ok());
  // The rows above went into resources alone, so the full-text rows are built from them here.
  ASSERT_TRUE(db::rebuild_full_text(db).ok());
  // The guard lives only for this if statement. It must be gone before search_resource_nodes takes
  // the same lock.
  if (auto lock = state.db.lock()) **lock = std::move(opened).value();

  // Must name the very file that open_index_database created in this folder, or the write would
  // land in another database.
  auto writer = sqlite::Connection::open((tmp.path() / "index.sqlite").string());
  ASSERT_TRUE(writer.ok());
  // Passed to the callback as a void pointer, since a lambda used as a C function pointer cannot
  // capture. The done flag keeps the move from running twice and later proves that it ran.
  struct Moved {
    sqlite3* reader;
    sqlite::Connection* writer;
    bool done = false;
  } moved{db.raw(), writer->get()};
  // Once the command's connection reads, another connection moves the hit.
  sqlite3_progress_handler(
      db.raw(), 8,
      [](void* p) {
        auto* m = static_cast<Moved*>(p);
        // The write has to wait until the reader holds a read transaction. Made earlier, it would
        // be part of the snapshot and the search would rightly report folder B.
        if (!m->done && sqlite3_txn_state(m->reader, "main") >= SQLITE_TXN_READ) {
          // done becomes true only when the update succeeds, so a failed try is repeated at the
          // next callback. SQLite lets a writer commit beside an open reader only in WAL mode, so
          // the test depends on the index being opened that way.
          m->done = m->writer->execute("UPDATE resources SET parent_id = 'B', rel_path = 'B/quokka notes.txt' "
                                       "WHERE id = 'f'")
                        .ok();
        }
        return 0;
      },
      &moved);
  auto page = search_resource_nodes(state, "ws", "quokka", std::nullopt, std::nullopt, std::nullopt);
  // Removes the callback, which holds a pointer to a local variable, before the second search
  // runs.
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  // Without this check the test could pass with no write having happened at all.
  ASSERT_TRUE(moved.done);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 1u);
  // The path comes with the hit and the ancestors from a separate walk. Both saying A shows that
  // the two reads used the same snapshot.
  EXPECT_EQ(page->items[0].node.rel_path, "A/quokka notes.txt");
  EXPECT_EQ(page->items[0].ancestors, std::vector<std::string>{"A"});
  // The next command sees the move.
  auto after = search_resource_nodes(state, "ws", "quokka", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->items.size(), 1u);
  // B here proves that the move was committed, so the A above came from the snapshot and not from
  // a lost write.
  EXPECT_EQ(after->items[0].ancestors, std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace kw::commands
