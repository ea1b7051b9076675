// What a person waits for, measured from outside: the real program as
// `kestrelwin --headless` in a child process, one request at a time as the
// page sends them, against a generated profile with its stored files and
// manifests on disk. Beside every command it times the equivalent bare
// SQL on a connection of its own in the same run, in turns. A command's
// time runs from sending the request to the answer's last byte; the bench's
// own parse of the answer comes after it:
//
//   - the profile's open from a fresh process, after a clean exit and after
//     a kill (bare: open the file and count the resources);
//   - a 200-hit page of a common term that has no strong match (with
//     `searches`, the first one after the open apart), a rare term, the
//     root folder's page and its overview (bare: the plain statements,
//     ancestors walked one statement per level);
//   - after the open that follows a kill, when the folder is swept in the
//     background, a rare-term search every 0.5 s for 15 s;
//   - the exit (end of input to the process's end) 1 s and 15 s after an
//     open that follows a kill, the sweep listing the folders or reading
//     the manifests (it stops rather than be waited for).
//
//   - with `mutations`, only what changing the tree costs at this profile
//     size: a folder of small files (KW_BENCH_FILES, 1,000 by default)
//     imported from disk, each file moved into another folder one call at
//     a time (as the page moves a selection), 20 deleted one at a time and
//     the rest in one call; beside them `mv` of as many files into another
//     folder and `rm -r` of such a folder;
//   - with `quit-after-import`, only the exit right after an import of
//     KW_BENCH_FILES files (folders of 1,000) from disk into a fresh
//     profile, and the open after that exit.
//   - with `copies`, only the copies of many files, in turns in one run:
//     an export of a folder of KW_BENCH_FILES files (10,000 by default, in
//     folders of 1,000, KW_BENCH_FILE_BYTES each, 20 by default) imported
//     into a fresh profile, a deep copy of that folder, and beside them
//     `cp -r` of the same files followed by `sync` (each step after a
//     `sync` of its own, so none pays for what another left unwritten).
//
//   headless_bench [resources=100000 | --million] [keep | reuse | generate] [--index-only] [searches]
//                  [mutations | quit-after-import | copies]
//
// The profile lives in /tmp/kw-headless-bench-<resources> (KW_BENCH_DIR
// sets another folder); `keep` leaves it for the next run, `reuse` takes
// the one left, `generate` only makes it; `--index-only` writes no stored
// files (the sweep then has nothing to list); `searches` runs only the open
// after a clean exit and the commands after it (no kills, no sweep). KESTRELWIN_BIN names the program (default: the kestrelwin
// beside this bench); KW_BENCH_ROUNDS the rounds (default 3).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/generated_index.h"
#include "common/parallel.h"
#include "index/database.h"
#include "store/files.h"
#include "store/rows.h"
#include "support/headless_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kw::bench::check;
using kw::bench::kWorkspace;

constexpr std::string_view kProfileKey = "user-bench";
// Common in the generated names, descriptions and summaries, and never
// ranked strong: its pages stay at the asked size.
constexpr std::string_view kCommonTerm = "会议纪要";
// More common terms, timed beside the count of their matches: a name of one
// trigram, a Latin word of four trigrams in about a third of the rows, and
// a tag in half of them (its rank can never be strong).
constexpr std::string_view kOtherCommonTerms[] = {"合同书", "report", "memo"};

// The process's resident memory in MiB (VmRSS), 0 when unknown.
double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The processor time the process has used, user and system, all its
// threads, in ms (0 when unknown): a search over many threads can answer
// soon and still take more of a busy machine than the count beside it.
double cpu_ms(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Stored files and manifests as the store lays them out, written on a few
// threads: a blob folder with a small file per file resource, a manifest
// per resource as the store writes it from its row (the sweep rewrites one
// that does not describe its row). A file's row takes its file's size, as
// the store keeps it (the sweep puts a size that differs right).
void write_stored_files(const fs::path& profile, kw::sqlite::Connection& db) {
  struct Row {
    std::string id, kind, name, manifest;
  };
  check(db.execute("UPDATE resources SET size_bytes = length(CAST('stored text of ' || name AS BLOB)) "
                   "WHERE kind = 'file'")
            .ok(),
        "sizes of the stored files");
  std::vector<Row> rows;
  auto s = db.prepare(fmt::format("SELECT {} FROM resources", kw::store::kManifestColumns));
  check(s.ok(), "read resources");
  while (*s->step()) {
    auto row = kw::store::manifest_from_row(*s);
    rows.push_back({row.manifest.id, row.manifest.kind, row.manifest.name, kw::store::manifest_text(row.manifest)});
  }
  fs::path ws = kw::store::workspace_path(profile, kWorkspace);
  fs::create_directories(ws / kw::store::kManifestsDir);
  fs::create_directories(ws / kw::store::kBlobsDir);
  std::ofstream(ws / ".torva/workspace.json") << "{}";
  auto failed = kw::for_each_index<std::string>(rows.size(), [&](size_t i) -> std::optional<std::string> {
    const Row& r = rows[i];
    std::ofstream(ws / kw::store::manifest_rel_path(r.id)) << r.manifest;
    if (r.kind != "file") return std::nullopt;
    fs::path blob = ws / kw::store::blob_dir_rel(r.id);
    std::error_code ec;
    fs::create_directories(blob, ec);
    if (ec) return ec.message();
    std::ofstream(blob / kw::store::sanitize_file_name(r.name)) << "stored text of " << r.name;
    return std::nullopt;
  });
  check(!failed, "write stored files");
}

void generate_profile(const fs::path& profile, int64_t count, bool index_only) {
  auto created = kw::db::open_index_database(profile);
  check(created.ok(), "create index");
  kw::bench::generate(**created, count);
  check((*created)
            ->execute("INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at) "
                      "VALUES (?1, 'Bench', 'personal', 'personal', '', '2024-01-01T00:00:00+00:00', "
                      "'2024-01-01T00:00:00+00:00')",
                      {kw::sqlite::param(kWorkspace)})
            .ok(),
        "insert workspace");
  if (!index_only) write_stored_files(profile, **created);
}

// The bare side: the plain statements on a read-only connection of its own.
class Bare {
 public:
  explicit Bare(const fs::path& index) : path_(index.string()) {
    check(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "bare open");
  }
  ~Bare() { sqlite3_close(db_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  // Rows stepped, every column touched.
  int64_t run(const std::string& sql, const std::vector<std::string>& texts, const std::vector<int64_t>& ints = {},
              std::vector<std::string>* first_column = nullptr) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, sql);
    int at = 1;
    for (const auto& t : texts) sqlite3_bind_text(s, at++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    for (int64_t v : ints) sqlite3_bind_int64(s, at++, v);
    int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(s); ++c) (void)sqlite3_column_text(s, c);
      if (first_column) first_column->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    return rows;
  }

  // One statement per level of every hit, as the plain walk does.
  void ancestors(const std::vector<std::string>& ids) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT parent_id FROM resources WHERE id = ?1", -1, &s, nullptr) == SQLITE_OK,
          "ancestors");
    for (std::string current : ids) {
      while (true) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, current.data(), static_cast<int>(current.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_type(s, 0) == SQLITE_NULL) break;
        current = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
    }
    sqlite3_finalize(s);
  }

  void search(const std::string& term, int64_t limit) {
    std::string ws(kWorkspace);
    run("SELECT MIN(bm25(resources_fts)) FROM resources_fts WHERE resources_fts MATCH ?1", {term});
    run("SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.id = f.resource_id WHERE r.workspace_id = ?1 "
        "AND resources_fts MATCH ?2",
        {ws, term});
    std::vector<std::string> ids;
    run("SELECT r.id, r.workspace_id, r.parent_id, r.kind, r.resource_kind, r.name, r.mime_type, r.size_bytes, "
        "r.rel_path, r.has_children, r.child_count, r.ai_state, r.security_state, r.tags_json, r.updated_at, "
        "r.description, fs.summary_text FROM resources_fts f JOIN resources r ON r.id = f.resource_id "
        "LEFT JOIN file_summaries fs ON fs.resource_id = r.id AND fs.summary_kind = 'file' "
        "AND fs.version = r.summary_version WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2 "
        "ORDER BY r.name COLLATE NOCASE LIMIT ?3 OFFSET 0",
        {ws, term}, {limit}, &ids);
    ancestors(ids);
  }

  // The cheapest exact count: the full-text index alone (the profile has
  // one workspace), the floor under any page of the term.
  void count_matches(const std::string& term) {
    run("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1", {term});
  }

  void root_page() {
    std::string ws(kWorkspace);
    run("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL", {ws});
    run("SELECT * FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL "
        "ORDER BY CASE kind WHEN 'folder' THEN 0 ELSE 1 END, name COLLATE NOCASE LIMIT 200 OFFSET 0",
        {ws});
  }

  void root_overview() {
    std::string ws(kWorkspace);
    run("SELECT COUNT(*) FROM resources WHERE workspace_id = ? AND parent_id IS NULL", {ws});
    run("SELECT r.id, r.name, r.kind, r.rel_path, r.description, r.summary_version, r.lifecycle, r.size_bytes, "
        "r.updated_at, fs.summary_text FROM resources r LEFT JOIN file_summaries fs ON fs.resource_id = r.id "
        "AND fs.summary_kind = 'file' AND fs.version = r.summary_version WHERE r.workspace_id = ? AND "
        "r.parent_id IS NULL ORDER BY (r.kind = 'folder') DESC, r.name COLLATE NOCASE ASC LIMIT 50",
        {ws});
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

double bare_open_ms(const fs::path& index) {
  auto start = Clock::now();
  Bare bare(index);
  bare.run("SELECT COUNT(*) FROM resources", {});
  return ms_since(start);
}

struct Program {
  std::string exe;
  fs::path home;
  fs::path log;

  // Started and answering: the program's own start (loading its
  // libraries takes most of it) is timed apart from the open.
  std::unique_ptr<kw::testing::HeadlessProcess> start(double* start_ms = nullptr) const;
};

// A call that must succeed; its time in ms, from the request's sending to
// the answer's last byte. The bench's own parse of the answer comes after
// (a page's answer holds 200 hits: parsing it and copying the tree took
// the bench 3-10 ms, more than the browser's parser takes); `parse_ms`
// receives it when asked, `items` the page's item count.
double timed(kw::testing::HeadlessProcess& p, const std::string& cmd, const std::string& args,
             size_t* items = nullptr, double* parse_ms = nullptr) {
  auto start = Clock::now();
  auto text = p.call_text(cmd, args);
  double ms = ms_since(start);
  auto parse_start = Clock::now();
  std::optional<kw::json::Value> answer;
  if (text) {
    if (auto parsed = kw::json::parse(*text)) answer = std::move(parsed).value();
  }
  if (parse_ms) *parse_ms = ms_since(parse_start);
  const kw::json::Value* ok = answer && answer->is_object() ? answer->get("ok") : nullptr;
  if (!ok) {
    fmt::print(stderr, "bench: {} {} -> {}\n", cmd, args, text ? *text : "no answer");
    std::exit(1);
  }
  if (items) {
    const kw::json::Value* list = ok->get("items");
    *items = list && list->is_array() ? list->as_array().size() : 0;
  }
  return ms;
}

std::unique_ptr<kw::testing::HeadlessProcess> Program::start(double* start_ms) const {
  auto begin = Clock::now();
  auto p = std::make_unique<kw::testing::HeadlessProcess>(
      exe, home, log, std::vector<std::string>{"TORVA_BACKEND_PORT=0", "KESTRELWIN_PLATFORM_BASE=http://192.0.2.1:9"});
  check(p->started(), "start the program");
  timed(*p, "health", "{}");
  if (start_ms) *start_ms = ms_since(begin);
  return p;
}

std::string open_args() { return fmt::format("{{\"req\":{{\"profileKey\":{}}}}}", json_text(kProfileKey)); }
std::string search_args(std::string_view term) {
  return fmt::format("{{\"workspaceId\":{},\"query\":{},\"limit\":200}}", json_text(kWorkspace), json_text(term));
}

struct Figures {
  std::vector<double> ours, bare;
  void add(double a, double b) {
    ours.push_back(a);
    bare.push_back(b);
  }
};

// A rare-term search every 0.5 s for the first 15 s after an open; the
// first one (the pages still cold) apart from the others.
void every_half_second(kw::testing::HeadlessProcess& p, Bare& bare, Figures& first, Figures& rest) {
  auto opened = Clock::now();
  std::string args = search_args(kw::bench::kRareWord);
  for (int tick = 1; tick <= 30; ++tick) {
    std::this_thread::sleep_until(opened + std::chrono::milliseconds(500 * tick));
    double ours = timed(p, "search_resource_nodes", args);
    auto b = Clock::now();
    bare.search(std::string(kw::bench::kRareWord), 200);
    (tick == 1 ? first : rest).add(ours, ms_since(b));
  }
}

void print(std::string_view label, const Figures& f, std::string_view aim) {
  double a = median(f.ours), b = median(f.bare);
  fmt::print("{:<52} {:>9.2f} ms  bare {:>9.2f} ms  ({:.2f}x)  {}\n", label, a, b, b > 0 ? a / b : 0, aim);
}

// `count` files of a few bytes in folders of 1,000 below `dir`, made once
// and kept for later runs.
void make_source_files(const fs::path& dir, int64_t count) {
  fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (int64_t i = 0; i < count; ++i) {
    fs::path folder = dir / fmt::format("part-{:04}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("file-{:07}.txt", i)) << "text of file " << i;
  }
  std::ofstream(done) << count;
}

// `count` files of `bytes` bytes each (a number and filler) in folders of
// 1,000 below `dir`, made once and kept for later runs.
void make_sized_files(const fs::path& dir, int64_t count, int64_t bytes) {
  fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::string filler(static_cast<size_t>(bytes), 'x');
  for (int64_t i = 0; i < count; ++i) {
    fs::path folder = dir / fmt::format("part-{:04}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::string text = fmt::format("file {} ", i);
    text += filler.substr(0, filler.size() > text.size() ? filler.size() - text.size() : 0);
    std::ofstream(folder / fmt::format("file-{:07}.bin", i), std::ios::binary) << text;
  }
  std::ofstream(done) << count;
}

// Runs a shell command; its time in ms.
double timed_shell(const std::string& command) {
  auto start = Clock::now();
  check(std::system(command.c_str()) == 0, command);
  return ms_since(start);
}

std::string quoted_ids(const std::vector<std::string>& ids, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? "," : "") + json_text(ids[i]);
  return out;
}

std::string id_of(kw::testing::HeadlessProcess& p, const std::string& cmd, const std::string& args) {
  auto text = p.call_text(cmd, args);
  std::optional<kw::json::Value> answer;
  if (text) {
    if (auto parsed = kw::json::parse(*text)) answer = std::move(parsed).value();
  }
  const kw::json::Value* ok = answer && answer->is_object() ? answer->get("ok") : nullptr;
  if (ok && ok->is_array() && !ok->as_array().empty()) ok = &ok->as_array()[0];
  const kw::json::Value* id = ok && ok->is_object() ? ok->get("id") : nullptr;
  check(id && id->is_string(), cmd);
  return id->as_string();
}

struct MutationFigures {
  std::vector<double> move_each, moves_all, delete_each, delete_rest, mv_all, rm_all, rm_entries;
};

// One round of the mutations on the profile; it is left as it was found.
void time_mutations(const Program& program, const fs::path& index, const fs::path& work, int64_t files,
                    MutationFigures& f) {
  fs::path source = work / fmt::format("mutation-files-{}", files);
  make_source_files(source, files);
  auto p = program.start();
  timed(*p, "switch_data_profile", open_args());
  std::string ws = json_text(kWorkspace);
  std::string folder = id_of(*p, "import_files_from_paths",
                             fmt::format("{{\"workspaceId\":{},\"paths\":[{}]}}", ws, json_text((source / "part-0000").string())));
  std::string dest = id_of(*p, "create_resource",
                           fmt::format("{{\"params\":{{\"workspaceId\":{},\"name\":\"bench-dest\",\"type\":\"folder\"}}}}", ws));
  std::vector<std::string> ids;
  {
    Bare bare(index);
    bare.run("SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 ORDER BY name",
             {std::string(kWorkspace), folder}, {}, &ids);
  }
  check(ids.size() == static_cast<size_t>(std::min<int64_t>(files, 1000)), "imported files");
  auto all = Clock::now();
  for (const auto& id : ids) {
    f.move_each.push_back(timed(*p, "move_resource",
                                fmt::format("{{\"params\":{{\"resourceId\":{},\"targetWorkspaceId\":{},\"targetParentId\":{}}}}}",
                                            json_text(id), ws, json_text(dest))));
  }
  f.moves_all.push_back(ms_since(all));
  size_t singles = std::min<size_t>(20, ids.size());
  for (size_t i = 0; i < singles; ++i) {
    f.delete_each.push_back(timed(*p, "delete_resources", fmt::format("{{\"workspaceId\":{},\"resourceIds\":[{}]}}", ws,
                                                                        quoted_ids(ids, i, i + 1))));
  }
  // The stored entries the delete removes (each file's blob folder and
  // manifest), copied beside them: `rm -r` of those is the floor.
  fs::path ws_dir = index.parent_path() / "workspaces" / kWorkspace;
  fs::path entries = work / "stored-entries";
  std::error_code ec;
  fs::remove_all(entries, ec);
  fs::create_directories(entries / "blobs");
  fs::create_directories(entries / "manifests");
  for (size_t i = singles; i < ids.size(); ++i) {
    fs::copy(ws_dir / ".torva/blobs" / ids[i], entries / "blobs" / ids[i], fs::copy_options::recursive, ec);
    fs::copy(ws_dir / ".torva/manifests/resources" / (ids[i] + ".json"), entries / "manifests" / (ids[i] + ".json"), ec);
  }
  timed_shell("sync");
  f.delete_rest.push_back(timed(*p, "delete_resources", fmt::format("{{\"workspaceId\":{},\"resourceIds\":[{}]}}", ws,
                                                                      quoted_ids(ids, singles, ids.size()))));
  timed(*p, "delete_resources", fmt::format("{{\"workspaceId\":{},\"resourceIds\":[{},{}]}}", ws, json_text(folder),
                                            json_text(dest)));
  p->finish();
  timed_shell("sync");
  f.rm_entries.push_back(timed_shell(fmt::format("rm -r '{}'", entries.string())));

  fs::path from = work / "mv-from", to = work / "mv-to";
  fs::remove_all(from, ec);
  fs::remove_all(to, ec);
  fs::create_directories(to);
  timed_shell(fmt::format("cp -r '{}' '{}'", (source / "part-0000").string(), from.string()));
  f.mv_all.push_back(timed_shell(fmt::format("mv '{}'/* '{}'/", from.string(), to.string())));
  f.rm_all.push_back(timed_shell(fmt::format("rm -r '{}'", to.string())));
  fs::remove_all(from, ec);
}

void print_mutations(const MutationFigures& f, int64_t files) {
  fmt::print("{:<52} {:>9.2f} ms  slowest {:.2f} ms\n", "move one file (move_resource, median)", median(f.move_each),
             largest(f.move_each));
  fmt::print("{:<52} {:>9.1f} ms  mv of as many in one command {:.1f} ms\n",
             fmt::format("move {} files one call each, in all", std::min<int64_t>(files, 1000)), median(f.moves_all),
             median(f.mv_all));
  fmt::print("{:<52} {:>9.2f} ms  slowest {:.2f} ms\n", "delete one file (delete_resources, median)",
             median(f.delete_each), largest(f.delete_each));
  fmt::print("{:<52} {:>9.1f} ms  rm -r of a folder of {} {:.1f} ms; of the same stored entries {:.1f} ms\n",
             "delete the rest of the folder in one call", median(f.delete_rest), std::min<int64_t>(files, 1000),
             median(f.rm_all), median(f.rm_entries));
}

// An import of `files` files into a fresh profile, then the exit at once,
// then the next open (which may pay for what the exit left).
void time_quit_after_import(const std::string& exe, const fs::path& work, int64_t files, int rounds) {
  fs::path source = work / fmt::format("import-files-{}", files);
  make_source_files(source, files);
  std::vector<double> imports, quits, reopens;
  for (int round = 0; round < rounds; ++round) {
    Program program{exe, work / "import-home", work / "import-stderr.txt"};
    std::error_code ec;
    fs::remove_all(program.home, ec);
    auto p = program.start();
    timed(*p, "switch_data_profile", open_args());
    std::string ws = id_of(*p, "create_workspace", R"({"params":{"name":"Imported"}})");
    imports.push_back(timed(*p, "import_files_from_paths",
                            fmt::format("{{\"workspaceId\":{},\"paths\":[{}]}}", json_text(ws), json_text(source.string()))));
    auto quit = Clock::now();
    p->finish();
    quits.push_back(ms_since(quit));
    auto again = program.start();
    reopens.push_back(timed(*again, "switch_data_profile", open_args()));
    again->finish();
    fs::remove_all(program.home, ec);
  }
  fmt::print("{:<52} {:>9.1f} ms\n", fmt::format("import {} files from disk", files), median(imports));
  fmt::print("{:<52} {:>9.1f} ms  (aim < 500 ms)  each: {:.0f}\n", "  exit right after it", median(quits),
             fmt::join(quits, " / "));
  fmt::print("{:<52} {:>9.1f} ms  each: {:.0f}\n", "  the open after that exit", median(reopens),
             fmt::join(reopens, " / "));
}

// Export and deep copy of a folder of `files` files beside `cp -r` + `sync`
// of the same files, in turns, each after a `sync`.
void time_copies(const std::string& exe, const fs::path& work, int64_t files, int64_t bytes, int rounds) {
  fs::path source = work / fmt::format("source-{}-{}", files, bytes);
  make_sized_files(source, files, bytes);
  Program program{exe, work / "home", work / "stderr.txt"};
  std::error_code ec;
  fs::remove_all(program.home, ec);
  auto p = program.start();
  timed(*p, "switch_data_profile", open_args());
  std::string ws = id_of(*p, "create_workspace", R"({"params":{"name":"Copies"}})");
  auto import_start = Clock::now();
  std::string folder = id_of(*p, "import_files_from_paths", fmt::format("{{\"workspaceId\":{},\"paths\":[{}]}}",
                                                                         json_text(ws), json_text(source.string())));
  double import_ms = ms_since(import_start);
  std::vector<double> exports, deep_copies, cps, cp_syncs;
  fs::path target = work / "target";
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(target, ec);
    fs::create_directories(target);
    timed_shell("sync");
    exports.push_back(timed(*p, "export_resources",
                            fmt::format("{{\"workspaceId\":{},\"resourceIds\":[{}],\"targetDir\":{},"
                                        "\"conflictPolicy\":\"overwrite\",\"emitProgress\":false}}",
                                        json_text(ws), json_text(folder), json_text(target.string()))));
    timed_shell("sync");
    deep_copies.push_back(timed(*p, "deep_copy_resource",
                                fmt::format("{{\"params\":{{\"resourceId\":{},\"targetWorkspaceId\":{},"
                                            "\"targetName\":{}}}}}",
                                            json_text(folder), json_text(ws), json_text(fmt::format("copy {}", round)))));
    fs::remove_all(target, ec);
    fs::create_directories(target);
    timed_shell("sync");
    auto cp_start = Clock::now();
    double cp = timed_shell(fmt::format("cp -r '{}' '{}'", source.string(), target.string()));
    timed_shell("sync");
    cps.push_back(cp);
    cp_syncs.push_back(ms_since(cp_start));
  }
  p->finish();
  fs::remove_all(target, ec);
  fs::remove_all(program.home, ec);
  double base = median(cp_syncs);
  fmt::print("{} files of {} bytes (imported in {:.0f} ms); {} rounds, medians\n", files, bytes, import_ms, rounds);
  fmt::print("{:<40} {:>9.1f} ms  ({:.2f}x cp -r + sync; aim <= 2x)  each: {:.0f}\n", "export_resources",
             median(exports), median(exports) / base, fmt::join(exports, " / "));
  fmt::print("{:<40} {:>9.1f} ms  ({:.2f}x cp -r + sync; aim <= 2x)  each: {:.0f}\n", "deep_copy_resource",
             median(deep_copies), median(deep_copies) / base, fmt::join(deep_copies, " / "));
  fmt::print("{:<40} {:>9.1f} ms  (cp -r alone {:.1f} ms)  each: {:.0f}\n", "cp -r + sync", base, median(cps),
             fmt::join(cp_syncs, " / "));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 100000;
  std::string mode;
  bool index_only = false;
  bool searches_only = false;
  bool mutations_only = false;
  bool quit_after_import = false;
  bool copies = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--million") count = 1000000;
    else if (a == "keep" || a == "reuse" || a == "generate") mode = a;
    else if (a == "--index-only") index_only = true;
    else if (a == "searches") searches_only = true;
    else if (a == "mutations") mutations_only = true;
    else if (a == "quit-after-import") quit_after_import = true;
    else if (a == "copies") copies = true;
    else count = std::stoll(std::string(a));
  }
  const char* dir_env = std::getenv("KW_BENCH_DIR");
  fs::path home = dir_env ? fs::path(dir_env) : fs::path(fmt::format("/tmp/kw-headless-bench-{}", count));
  fs::path profile = home / "com.torva.explorer/profiles" / kProfileKey;
  fs::path index = profile / "index.sqlite";
  const char* bin = std::getenv("KESTRELWIN_BIN");
  Program program{bin ? bin : (fs::read_symlink("/proc/self/exe").parent_path() / "kestrelwin").string(), home,
                  home / "program-stderr.txt"};
  const char* rounds_env = std::getenv("KW_BENCH_ROUNDS");
  int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;

  const char* files_env = std::getenv("KW_BENCH_FILES");
  int64_t files = files_env ? std::max<int64_t>(1, std::atoll(files_env)) : copies ? 10000 : 1000;
  if (copies) {
    const char* bytes_env = std::getenv("KW_BENCH_FILE_BYTES");
    int64_t bytes = bytes_env ? std::max<int64_t>(1, std::atoll(bytes_env)) : 20;
    fmt::print("program {}\n", program.exe);
    time_copies(program.exe, home.parent_path() / "kw-copies-bench", files, bytes, rounds);
    return 0;
  }
  if (quit_after_import) {
    fmt::print("program {}\n", program.exe);
    time_quit_after_import(program.exe, home.parent_path() / fmt::format("kw-quit-bench-{}", files), files, rounds);
    return 0;
  }

  bool reuse = mode == "reuse" && fs::exists(index);
  if (!reuse) {
    std::error_code ec;
    fs::remove_all(home, ec);
    auto start = Clock::now();
    generate_profile(profile, count, index_only);
    fmt::print("generated {} resources{} in {:.1f} s\n", count, index_only ? "" : " with their stored files",
               ms_since(start) / 1000);
  }
  if (mode == "generate") return 0;
  fmt::print("program {}\nprofile {} ({} resources); {} rounds, medians\n", program.exe, profile.string(), count,
             rounds);
  if (mutations_only) {
    MutationFigures f;
    for (int round = 0; round < rounds; ++round) time_mutations(program, index, home / "mutation-work", files, f);
    print_mutations(f, files);
    if (mode != "keep" && mode != "reuse") {
      std::error_code ec;
      fs::remove_all(home, ec);
    }
    return 0;
  }

  Figures clean_open, killed_open, common, rare, folder, overview, sweep_first, sweep_search, quiet_first,
      quiet_search;
  std::vector<double> finish_after_kill, finish_early_after_kill, process_start, common_floor, common_parse,
      first_search;
  size_t common_items = 0;
  struct OtherTerm {
    std::vector<double> ours, count, cpu;
    size_t items = 0;
  };
  std::vector<OtherTerm> other_terms(std::size(kOtherCommonTerms));
  std::vector<double> idle_mib, searched_mib;
  if (searches_only) {
    // The clean exit below leaves the stamp that the timed open trusts.
    auto p = program.start();
    timed(*p, "switch_data_profile", open_args());
    p->finish();
  }
  for (int round = 0; round < rounds; ++round) {
    // A kill leaves the index as a crash would: the next open checks it
    // whole and sweeps the folder in the background.
    auto open_and_kill = [&] {
      auto p = program.start();
      timed(*p, "switch_data_profile", open_args());
      p->kill9();
    };
    if (!searches_only) open_and_kill();
    if (!searches_only) {
      auto p = program.start();
      timed(*p, "switch_data_profile", open_args());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto finish = Clock::now();
      p->finish();
      finish_early_after_kill.push_back(ms_since(finish));
    }
    if (!searches_only) open_and_kill();
    if (!searches_only) {
      auto p = program.start();
      double ms = timed(*p, "switch_data_profile", open_args());
      killed_open.add(ms, bare_open_ms(index));
      {
        // Closed before the program exits: an open connection would keep
        // the log, and with it the stamp, from the close.
        Bare bare(index);
        every_half_second(*p, bare, sweep_first, sweep_search);
      }
      auto finish = Clock::now();
      p->finish();
      finish_after_kill.push_back(ms_since(finish));
    }
    // The clean exit just above left the stamp: this open trusts it.
    {
      double started = 0;
      auto p = program.start(&started);
      process_start.push_back(started);
      double ms = timed(*p, "switch_data_profile", open_args());
      clean_open.add(ms, bare_open_ms(index));
      {
        Bare bare(index);
        if (searches_only) std::this_thread::sleep_for(std::chrono::seconds(1));
        else every_half_second(*p, bare, quiet_first, quiet_search);
        idle_mib.push_back(resident_mib(p->pid()));
        std::string common_args = search_args(kCommonTerm);
        std::string rare_args = search_args(kw::bench::kRareWord);
        std::string folder_args = fmt::format("{{\"workspaceId\":{},\"limit\":200}}", json_text(kWorkspace));
        std::string overview_args = fmt::format("{{\"workspaceId\":{},\"folderPath\":\"\"}}", json_text(kWorkspace));
        // Each case seven times in a row, paired with its bare statements:
        // the figures of a person repeating it, each case's pages warm.
        auto paired = [&](Figures& f, const std::string& cmd, const std::string& args,
                          const std::function<void()>& plain, size_t* items = nullptr,
                          std::vector<double>* parses = nullptr) {
          for (int i = 0; i < 7; ++i) {
            double parse = 0;
            double a = timed(*p, cmd, args, items, &parse);
            if (parses) parses->push_back(parse);
            auto b = Clock::now();
            plain();
            f.add(a, ms_since(b));
          }
        };
        size_t first_common = common.ours.size();
        paired(common, "search_resource_nodes", common_args, [&] { bare.search(std::string(kCommonTerm), 200); },
               &common_items, &common_parse);
        if (searches_only) first_search.push_back(common.ours[first_common]);
        for (int i = 0; i < 7; ++i) {
          auto b = Clock::now();
          bare.count_matches(std::string(kCommonTerm));
          common_floor.push_back(ms_since(b));
        }
        for (size_t t = 0; t < std::size(kOtherCommonTerms); ++t) {
          std::string term(kOtherCommonTerms[t]);
          for (int i = 0; i < 7; ++i) {
            double cpu_before = cpu_ms(p->pid());
            other_terms[t].ours.push_back(
                timed(*p, "search_resource_nodes", search_args(term), &other_terms[t].items));
            other_terms[t].cpu.push_back(cpu_ms(p->pid()) - cpu_before);
          }
          for (int i = 0; i < 7; ++i) {
            auto b = Clock::now();
            bare.count_matches(term);
            other_terms[t].count.push_back(ms_since(b));
          }
        }
        searched_mib.push_back(resident_mib(p->pid()));
        paired(rare, "search_resource_nodes", rare_args, [&] { bare.search(std::string(kw::bench::kRareWord), 200); });
        paired(folder, "list_resource_children", folder_args, [&] { bare.root_page(); });
        paired(overview, "query_folder_overview", overview_args, [&] { bare.root_overview(); });
      }
      p->finish();
    }
  }

  bool million = count >= 1000000;
  fmt::print("{:<52} {:>9.2f} ms\n", "program start to its first answer (health)", median(process_start));
  print("open after a clean exit (switch_data_profile)", clean_open, million ? "aim < 2000 ms" : "aim < 300 ms");
  if (!searches_only) print("open after a kill (full check, sweep after)", killed_open, "");
  print(fmt::format("search common term, page of 200 ({} items)", common_items), common,
        million ? "aim < 50 ms" : "aim < 20 ms");
  if (searches_only) {
    fmt::print("{:<52} {:>9.2f} ms  each: {:.1f}\n", "  the first of them, 1 s after the open", median(first_search),
               fmt::join(first_search, " / "));
  }
  fmt::print("{:<52} {:>9.2f} ms\n", "  floor: COUNT(*) of its full-text matches, bare", median(common_floor));
  fmt::print("{:<52} {:>9.2f} ms\n", "  then the bench's own parse of the answer", median(common_parse));
  for (size_t t = 0; t < std::size(kOtherCommonTerms); ++t) {
    double ours = median(other_terms[t].ours), count = median(other_terms[t].count);
    fmt::print("{:<52} {:>9.2f} ms  count {:>9.2f} ms  ({:.2f}x)  processor {:.0f} ms\n",
               fmt::format("search \"{}\", page of 200 ({} items)", kOtherCommonTerms[t], other_terms[t].items), ours,
               count, count > 0 ? ours / count : 0, median(other_terms[t].cpu));
  }
  fmt::print("{:<52} {:>9.1f} MiB\n", "resident memory after the open, idle", median(idle_mib));
  fmt::print("{:<52} {:>9.1f} MiB\n", "  after 28 searches of the four common terms", median(searched_mib));
  print("search rare term", rare, million ? "" : "aim < 2 ms");
  print("root folder page of 200 (list_resource_children)", folder, "");
  print("root folder overview (query_folder_overview)", overview, "");
  if (!searches_only) {
    print("rare term 0.5 s after a kill's open (sweep running)", sweep_first, "");
    print("  then every 0.5 s until 15 s", sweep_search, "");
    fmt::print("{:<52} {:>9.2f} ms  (aim: no command waits > 50 ms behind background work)\n",
               "  the slowest of those", largest(sweep_search.ours));
    print("rare term 0.5 s after a clean open (no sweep)", quiet_first, "");
    print("  then every 0.5 s until 15 s", quiet_search, "");
    fmt::print("{:<52} {:>9.2f} ms\n", "  the slowest of those", largest(quiet_search.ours));
    fmt::print("{:<52} {:>9.2f} ms  (aim < 500 ms)\n", "exit 1 s after an open that follows a kill",
               median(finish_early_after_kill));
    fmt::print("{:<52} {:>9.2f} ms  (aim < 500 ms)\n", "exit 15 s after an open that follows a kill",
               median(finish_after_kill));
  }

  if (mode != "keep" && mode != "reuse") {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
