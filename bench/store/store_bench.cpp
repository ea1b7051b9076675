// Resource store benchmark. Prints, from one run on one disk:
//  1. importing a generated tree of 10,000 small files with
//     import_files_from_paths (walk mode, and fast mode from the expanded
//     paths) against `cp -r` of the same tree, as a ratio;
//  2. listing a folder of 10,000 children page by page (pages of 200)
//     through the command layer, per page;
//  3. move_resource and delete_resources of a subtree of 3,000 nodes in an
//     index that also holds 100,000 generated resources, against the aim.
//
// Usage: store_bench [work folder]  (default: a new folder under $TMPDIR)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/resources.h"
#include "common/generated_index.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "store/workspaces.h"

namespace fs = std::filesystem;
namespace shell = kw::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Together with kFilesPerFolder this gives 100 × 100 = 10,000 files, the number printed in the
// import heading.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFlatChildren = 10'000;
// Feeds only the printed heading. The request in main spells its limit as a literal 200, so the
// two have to change together.
constexpr int kPageSize = 200;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Every file is tiny: 240 filler bytes plus the digits of its folder and file number, so 242 to
// 244 bytes. The cost measured is therefore mostly per file, not per byte.
void generate_tree(const fs::path& root) {
  std::string body(240, 'x');
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / fmt::format("dir{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / fmt::format("note{:03}.txt", f)) << body << d << f;
  }
}

// A folder of 30 folders of 99 files and their folder: 3,000 nodes.
void generate_subtree(const fs::path& root) {
  for (int d = 0; d < 30; ++d) {
    fs::path dir = root / fmt::format("part{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 99; ++f) std::ofstream(dir / fmt::format("leaf{:02}.txt", f)) << d << f;
  }
}

void generate_flat(const fs::path& root) {
  fs::create_directories(root);
  for (int f = 0; f < kFlatChildren; ++f) std::ofstream(root / fmt::format("item{:05}.md", f)) << "# " << f;
}

// Runs the resource commands inside this process, on one profile folder. Requests and answers are
// JSON text passed through the dispatcher, so the timings include that layer.
struct Host {
  shell::AppHandle app{shell::HostHooks{.emit = nullptr, .exit = nullptr, .data_root = nullptr}};
  shell::Dispatcher dispatcher;
  // Borrowed: the object is handed over to app in the constructor, so this pointer must not be
  // deleted or used after app is gone.
  kw::AppState* state = nullptr;
  fs::path profile;

  explicit Host(const fs::path& profile_dir) : profile(profile_dir) {
    auto s = std::make_unique<kw::AppState>();
    auto db = kw::db::open_index_database(profile_dir);
    if (!db) {
      fmt::print(stderr, "cannot open the index: {}\n", db.error().text());
      std::exit(1);
    }
    *s->db.lock().value() = std::move(*db);
    // Taken before the move, which leaves s null.
    state = s.get();
    app.manage(std::move(s));
    auto p = std::make_unique<kw::ProfileState>();
    *p->dir.lock().value() = profile_dir;
    app.manage(std::move(p));
    kw::commands::register_resource_commands(dispatcher);
  }

  // Works synchronously: the responder writes into the local answer by reference, and the result
  // is read as soon as invoke returns. The args must be valid JSON, because the parse result is
  // dereferenced unchecked. A failed command ends the process, so no figure is printed for work
  // that did not succeed.
  shell::Answer call(const std::string& cmd, const std::string& args) {
    shell::Answer answer;
    shell::Call c{cmd, shell::Payload(*kw::json::parse(args)),
                  shell::Responder([&](shell::Answer a) { answer = std::move(a); })};
    dispatcher.invoke(app, c);
    if (!answer.ok) {
      fmt::print(stderr, "{} failed: {}\n", cmd, answer.body);
      std::exit(1);
    }
    return answer;
  }

  std::string workspace(const std::string& name) {
    auto a = call("create_workspace", R"({"params":{"name":")" + name + R"("}})");
    return kw::json::parse(a.body)->get("id")->as_string();
  }
};

// Adds the quotes and escapes nothing, so it suits only text without quotes, backslashes or
// control characters, such as the generated paths and ids.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("kw-store-bench-{}", ::getpid());
  // Deletes whatever the folder held, including one named on the command line, so pass only a
  // folder whose contents can go.
  fs::remove_all(work);
  fs::create_directories(work);
  fmt::print("work folder: {}\n", work.string());

  fs::path tree = work / "tree";
  generate_tree(tree);
  generate_flat(work / "flat");
  // Flushes the generated files first, so that their pending writes are not charged to the copy
  // timed next. The later syncs separate the steps in the same way.
  std::system("sync");

  auto t = Clock::now();
  std::string cp = fmt::format("cp -r '{}' '{}'", tree.string(), (work / "tree-cp").string());
  if (std::system(cp.c_str()) != 0) return 1;
  double cp_s = seconds_since(t);
  std::system("sync");

  {
    // The scope closes this connection before Host opens the same profile. Filling the index here
    // means that the imports and the listing also run against 100,000 existing rows.
    auto db = kw::db::open_index_database(work / "profile");
    if (!db) return 1;
    kw::bench::generate(**db, 100'000);
  }
  generate_subtree(work / "subtree");
  Host host(work / "profile");
  std::string ws = host.workspace("bench");
  t = Clock::now();
  host.call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" + quoted(tree.string()) + "]}");
  double walk_s = seconds_since(t);
  std::system("sync");

  // A workspace of its own keeps this import apart from the walk import of the same tree. The time
  // covers expanding the paths, parsing that answer and building the request as well as the
  // import.
  std::string ws2 = host.workspace("bench-fast");
  t = Clock::now();
  auto expanded = host.call("expand_paths_recursive", R"({"paths":[)" + quoted(tree.string()) + "]}");
  auto entries = *kw::json::parse(expanded.body);
  // Two parallel JSON lists: entry i of rels belongs to entry i of paths, so both must grow in the
  // same pass. The comma is left out only while the list is empty.
  std::string paths, rels;
  for (const auto& e : entries.as_array()) {
    paths += (paths.empty() ? "" : ",") + quoted(e.get("absPath")->as_string());
    rels += (rels.empty() ? "" : ",") + quoted(e.get("relativePath")->as_string());
  }
  host.call("import_files_from_paths",
            R"({"workspaceId":")" + ws2 + R"(","paths":[)" + paths + R"(],"relativePaths":[)" + rels + "]}");
  double fast_s = seconds_since(t);
  std::system("sync");

  std::string ws3 = host.workspace("bench-list");
  auto flat = host.call("import_files_from_paths", R"({"workspaceId":")" + ws3 + R"(","paths":[)" +
                                                         quoted((work / "flat").string()) + "]}");
  // The first element of the import's answer is the flat folder itself, and its id becomes the
  // parent to list.
  std::string folder = (*kw::json::parse(flat.body)).as_array()[0].get("id")->as_string();
  std::vector<double> pages_ms;
  // Holds JSON text rather than a bare value: the literal null asks for the first page, and later
  // rounds put in a quoted string.
  std::string cursor = "null";
  int items = 0;
  while (true) {
    t = Clock::now();
    auto page = host.call("list_resource_children", R"({"workspaceId":")" + ws3 + R"(","parentId":")" + folder +
                                                        R"(","limit":200,"cursor":)" + cursor + "}");
    // Stops the clock before the answer is parsed, so a page's time covers the command and not the
    // reading of its result here.
    pages_ms.push_back(seconds_since(t) * 1000);
    auto v = *kw::json::parse(page.body);
    items += static_cast<int>(v.get("items")->as_array().size());
    const auto* next = v.get("nextCursor");
    if (next->is_null()) break;
    cursor = quoted(next->as_string());
  }
  // The loop records a time before it can break, so pages_ms has at least one entry and neither
  // the division nor sorted.back() meets an empty list.
  double mean = 0;
  for (double ms : pages_ms) mean += ms;
  mean /= static_cast<double>(pages_ms.size());
  std::vector<double> sorted = pages_ms;
  std::sort(sorted.begin(), sorted.end());

  std::string ws4 = host.workspace("bench-subtree");
  std::string ws5 = host.workspace("bench-subtree-target");
  auto sub = host.call("import_files_from_paths", R"({"workspaceId":")" + ws4 + R"(","paths":[)" +
                                                        quoted((work / "subtree").string()) + "]}");
  std::string subtree = (*kw::json::parse(sub.body)).as_array()[0].get("id")->as_string();
  auto target = host.call("create_resource", R"({"params":{"workspaceId":")" + ws4 +
                                                 R"(","name":"target","type":"folder"}})");
  std::string target_id = kw::json::parse(target.body)->get("id")->as_string();
  auto timed = [&](const std::string& cmd, const std::string& args) {
    auto start = Clock::now();
    host.call(cmd, args);
    return seconds_since(start);
  };
  // The parent is pasted in as JSON text: pass an id with its quotes, or null for no parent
  // folder.
  auto move_args = [&](const std::string& to_ws, const std::string& parent) {
    return R"({"params":{"resourceId":")" + subtree + R"(","targetWorkspaceId":")" + to_ws +
           R"(","targetParentId":)" + parent + "}}";
  };
  // Counted before the delete, so it includes the generated rows and everything imported so far.
  int64_t index_rows = host.state->db.lock().value()->get()->query_int("SELECT COUNT(*) FROM resources")->value_or(0);
  // The order matters, as each step starts where the last one left the subtree: into the target
  // folder of ws4, then across to ws5, then deleted from ws5.
  double move_in_s = timed("move_resource", move_args(ws4, "\"" + target_id + "\""));
  double move_across_s = timed("move_resource", move_args(ws5, "null"));
  double delete_s = timed("delete_resources", R"({"workspaceId":")" + ws5 + R"(","resourceIds":[")" + subtree + "\"]}");

  fmt::print("\nimport of {} files in {} folders\n", kFolders * kFilesPerFolder, kFolders);
  fmt::print("  cp -r                                 {:8.3f} s\n", cp_s);
  fmt::print("  import_files_from_paths (walk)        {:8.3f} s   ratio {:.2f}x\n", walk_s, walk_s / cp_s);
  fmt::print("  expand + import_files_from_paths fast {:8.3f} s   ratio {:.2f}x\n", fast_s, fast_s / cp_s);
  fmt::print("\nlisting a folder of {} children in pages of {} ({} pages, {} items)\n", kFlatChildren, kPageSize,
             pages_ms.size(), items);
  // With an even count this takes the upper middle value: for 50 pages, index 25, the 26th
  // smallest.
  fmt::print("  per page: mean {:.3f} ms, median {:.3f} ms, max {:.3f} ms\n", mean, sorted[sorted.size() / 2],
             sorted.back());
  fmt::print("\nsubtree of 3,000 nodes, index of {} resources (aim < 1 s each; before: 6-14 s)\n",
             index_rows);
  fmt::print("  move_resource within the workspace    {:8.3f} s\n", move_in_s);
  fmt::print("  move_resource to another workspace    {:8.3f} s\n", move_across_s);
  fmt::print("  delete_resources                      {:8.3f} s\n", delete_s);
  // Only the default folder is removed; one given as an argument stays for inspection until the
  // next run clears it.
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
