// Speed of the summary preparation (a program, not a test):
//   - prepare_summary_input (first, forced, after a change of content: hash
//     + parse + job + prompt) against doc_parse_path on the same file, a
//     50 MB CSV and a 400-page PDF, and a cache hit of each against the hash;
//   - a cache hit of prepare_summary_input in a profile of 100,000
//     resources, each with a stored model summary.
// Each figure is the median of several runs; a figure and its base are
// timed in turns. Data goes to a private temporary folder, removed at the
// end.
//
//   summary_bench [resource count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/docparse.h"
#include "commands/summary/summarize.h"
#include "generated_files.h"
#include "index/database.h"
#include "index/profile_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkspace = "workspace-bench";

void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "summary_bench: %.*s failed\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
}

double elapsed_ms(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(elapsed_ms(work));
  return median(times);
}

// Medians of a base and a work timed in turns, so that a change of the
// machine's load between them moves both.
std::pair<double, double> paired_medians_ms(int runs, const std::function<void()>& base,
                                            const std::function<void()>& work) {
  std::vector<double> base_times, work_times;
  for (int i = 0; i < runs; ++i) {
    base_times.push_back(elapsed_ms(base));
    work_times.push_back(elapsed_ms(work));
  }
  return {median(base_times), median(work_times)};
}

struct Profile {
  fs::path dir;
  kw::shell::AppHandle app{kw::shell::HostHooks{}};
  kw::AppState* state = nullptr;

  explicit Profile(fs::path folder) : dir(std::move(folder)) {
    auto db = kw::db::open_index_database(dir);
    check(db.ok(), "open index");
    auto s = std::make_unique<kw::AppState>();
    *s->db.lock().value() = std::move(db).value();
    state = s.get();
    app.manage(std::move(s));
    auto p = std::make_unique<kw::ProfileState>();
    *p->dir.lock().value() = dir;
    app.manage(std::move(p));
  }

  kw::sqlite::Connection& db() { return **state->db.lock().value(); }

  // A file resource whose stored file holds `bytes`; its path.
  fs::path add_file(const std::string& id, const std::string& name, const std::string& bytes) {
    check(db().execute("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
                       "updated_at, manifest_path) VALUES (?1, ?2, 'file', 'document', ?3, ?3, 't', 't', 'm')",
                       {kw::sqlite::param(id), kw::sqlite::param(kWorkspace), kw::sqlite::param(name)})
              .ok(),
          "insert resource");
    fs::path path = dir / "workspaces" / kWorkspace / ".torva/blobs" / id / name;
    fs::create_directories(path.parent_path());
    kw::bench::write_bytes(path, bytes);
    return path;
  }
};

// A first preparation (no stored summary) and a forced one hash while they
// parse; once a summary of other content is stored, an unforced one must
// still answer a hit without the parse's cost, and a miss near the parse's.
// A hit on the large file is set beside the hash alone, its floor.
void compare_with_parse(Profile& p, const std::string& label, const std::string& id, const fs::path& path) {
  constexpr int kRuns = 9;
  auto parse = [&] { check(kw::commands::doc_parse_path(path.string()).ok(), "parse"); };
  auto prepare = [&](bool force, bool hit) {
    return [&p, &id, force, hit] {
      auto r = kw::summary::prepare_summary_input(p.app, *p.state, std::string(kWorkspace), id, force, std::nullopt,
                                                  std::nullopt);
      check(r.ok() && r->cached.has_value() == hit, "prepare");
    };
  };
  auto row = [&](const std::string& what, const std::function<void()>& base, const std::function<void()>& work) {
    auto [base_ms, work_ms] = paired_medians_ms(kRuns, base, work);
    fmt::print("{:<34} {:>10.1f} ms {:>10.1f} ms {:>8.2f}x\n", label + ", " + what, base_ms, work_ms,
               work_ms / base_ms);
  };
  row("first", parse, prepare(false, false));
  row("forced", parse, prepare(true, false));
  check(kw::summary::finalize_summary_with_llm_output(*p.state, std::string(kWorkspace), id, "older-content",
                                                      std::nullopt, "m", "earlier", std::nullopt)
            .ok(),
        "store other content");
  row("content changed", parse, prepare(false, false));
  auto hash = kw::summary::compute_content_hash(path);
  check(hash.ok(), "hash");
  check(kw::summary::finalize_summary_with_llm_output(*p.state, std::string(kWorkspace), id, *hash, std::nullopt,
                                                      "m", "current", std::nullopt)
            .ok(),
        "store this content");
  row("hit (base: hash alone)", [&] { check(kw::summary::compute_content_hash(path).ok(), "hash"); },
      prepare(false, true));
}

// `count` resources, each with one model summary whose snapshot holds a
// hash of its own; the rows of a profile that has summarised everything.
void fill(Profile& p, int64_t count) {
  auto& db = p.db();
  auto tx = kw::sqlite::Transaction::begin(db);
  check(tx.ok(), "begin");
  for (int64_t i = 0; i < count; ++i) {
    std::string id = fmt::format("bulk-{:08}", i);
    check(db.execute("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
                     "updated_at, manifest_path, summary_version) VALUES (?1, ?2, 'file', 'document', ?1, ?1, 't', "
                     "'t', 'm', 1)",
                     {kw::sqlite::param(id), kw::sqlite::param(kWorkspace)})
              .ok(),
          "bulk resource");
    check(db.execute("INSERT INTO file_summaries (resource_id, version, summary_kind, summary_text, model_id, "
                     "doc_ir_json, created_at) VALUES (?1, 1, 'file', 'summary', 'm', ?2, 't')",
                     {kw::sqlite::param(id), kw::sqlite::param(fmt::format(R"({{"content_hash":"{:064x}"}})", i))})
              .ok(),
          "bulk summary");
  }
  check(tx->commit().ok(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = argc > 1 ? std::atoll(argv[1]) : 100000;
  std::string pattern = (fs::temp_directory_path() / "summary-bench-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  fs::path root = pattern;
  {
    Profile p(root / "profile");
    fs::path csv = p.add_file("csv", "table.csv", kw::bench::make_csv(50u * 1000 * 1000, false));
    fs::path pdf = p.add_file("pdf", "report.pdf", kw::bench::make_pdf(400));
    fmt::print("{:<34} {:>13} {:>13} {:>9}\n", "file", "doc_parse_path", "prepare", "ratio");
    compare_with_parse(p, "csv, 50 MB", "csv", csv);
    compare_with_parse(p, "pdf, 400 pages", "pdf", pdf);

    fill(p, count);
    p.add_file("hit", "notes.md", "# Notes\n\n" + std::string(20000, 'x') + "\n");
    auto prepared = kw::summary::prepare_summary_input(p.app, *p.state, std::string(kWorkspace), "hit", true,
                                                       std::nullopt, std::nullopt);
    check(prepared.ok(), "prepare hit");
    check(kw::summary::finalize_summary_with_llm_output(*p.state, std::string(kWorkspace), "hit",
                                                        *prepared->content_hash, prepared->job_id, "m",
                                                        R"({"summary":"cached"})", std::nullopt)
              .ok(),
          "finalize");
    double hit = median_ms(201, [&] {
      auto r = kw::summary::prepare_summary_input(p.app, *p.state, std::string(kWorkspace), "hit", false,
                                                  std::nullopt, std::nullopt);
      check(r.ok() && r->cached, "cache hit");
    });
    fmt::print("\ncache hit at {} resources (20 KB file): {:.3f} ms median\n", count, hit);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
