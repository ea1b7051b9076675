// A generated index for the benchmarks of the read side and of opening a
// profile: `count` resources (1% top folders, 10% second-level folders, the
// rest files below them) with mixed Latin and Chinese names, descriptions
// and summaries, typed metadata and party/subject rows. Only `resources` and
// its side tables are written: the full-text rows come from
// kw::db::rebuild_full_text, which generate() runs at the end.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/database.h"
#include "sqlite/connection.h"

namespace kw::bench {

// Fills a database with synthetic rows in one transaction, then rebuilds the full text from them.
// A row's position i fixes its level, its parent and which optional columns and side rows it gets,
// while one seeded generator supplies the words, dates and sizes. Folders come before what they
// contain, so a parent's row already exists when a child names it. Any failed step ends the
// process with status 1, so a benchmark does not go on with a partly filled index.
inline void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %.*s failed\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
}

inline constexpr std::string_view kWorkspace = "workspace-bench";

inline const std::vector<std::string> kLatin = {
    "report",  "budget",   "contract", "invoice",  "meeting", "minutes", "proposal", "design",  "review",
    "summary", "quarter",  "annual",   "project",  "market",  "sales",   "plan",     "draft",   "final",
    "policy",  "customer", "supplier", "delivery", "audit",   "risk",    "travel",   "expense", "training"};
inline const std::vector<std::string> kChinese = {"合同书", "会议纪要", "年度报告", "预算表", "项目计划", "采购清单",
                                           "技术方案", "审批单", "报销单", "客户名单", "质量检查", "风险评估",
                                           "培训材料", "市场分析", "销售数据", "供应商", "人事档案", "工作总结"};
inline const std::vector<std::string> kTypes = {"contract", "invoice", "minutes", "proposal", "report",
                                         "policy",   "plan",    "memo",    "letter",   "form"};
inline const std::vector<std::string> kExtensions = {".docx", ".xlsx", ".pdf", ".md", ".pptx", ".txt"};
// Every other row is tagged with this word (its only place): a term of half
// the rows, whose full-text rank can never be strong.
inline constexpr std::string_view kHalfTag = R"(["memo"])";
// Ten rows carry this word: a rare, strongly ranked term.
inline constexpr std::string_view kRareWord = "zephyrine";
// Goes into the same descriptions as kRareWord; no entry of kChinese contains it, so random text
// cannot add matches.
inline constexpr std::string_view kRareChinese = "龙卷风暴";

// All draws come from one sequence: adding, removing or moving a draw, or resizing a word list,
// changes the values that follow.
struct Generator {
  std::mt19937_64 rng{20240501};
  const std::string& pick(const std::vector<std::string>& words) { return words[rng() % words.size()]; }
  // Each word costs two draws, one for the language and one for the entry.
  std::string sentence(size_t words) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      if (!out.empty()) out += ' ';
      out += (rng() % 2) ? pick(kLatin) : pick(kChinese);
    }
    return out;
  }
  // The last year is from_year + years - 1, so (2019, 7) covers 2019 to 2025. Days stop at 28 to
  // be valid in every month. years must be positive.
  std::string date(int from_year, int years) {
    return fmt::format("{:04}-{:02}-{:02}", from_year + static_cast<int>(rng() % years), 1 + rng() % 12,
                       1 + rng() % 28);
  }
};

// 1% top folders, 10% second-level folders, the rest files below them.
inline void generate(kw::sqlite::Connection& db, int64_t count) {
  Generator g;
  // A single transaction spares a commit per insert. When check exits midway, nothing has been
  // committed.
  auto tx = kw::sqlite::Transaction::begin(db);
  check(tx.ok(), "begin");
  // ?13 fills both created_at and updated_at, so 20 parameters serve 22 columns.
  auto insert = db.prepare(
      "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, description, mime_type, "
      "size_bytes, rel_path, has_children, child_count, created_at, updated_at, manifest_path, lifecycle, "
      "summary_version, doc_type, classification, doc_date, doc_language, tags_json) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, '', ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
  auto summary = db.prepare(
      "INSERT INTO file_summaries (resource_id, version, summary_kind, summary_text, created_at) "
      "VALUES (?1, 1, 'file', ?2, '2024-01-01T00:00:00+00:00')");
  auto metadata = db.prepare(
      "INSERT INTO resource_metadata (resource_id, metadata_kind, importance, content_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  // The statements are dereferenced without further tests below, so this check must stay ahead of
  // the loop.
  check(insert.ok() && summary.ok() && metadata.ok(), "prepare inserts");

  // The minimum of 1 keeps the modulo operations below from dividing by zero. A count of 1000
  // gives 10 top folders, 100 second-level folders and 890 files.
  int64_t tops = std::max<int64_t>(1, count / 100);
  int64_t subs = std::max<int64_t>(1, count / 10);
  std::vector<std::string> sub_paths;
  for (int64_t i = 0; i < count; ++i) {
    bool top = i < tops;
    bool sub = !top && i < tops + subs;
    std::string id = fmt::format("res-{:07}", i);
    std::string parent_id;
    std::string name;
    std::string rel;
    if (top) {
      name = fmt::format("{} {} {}", g.pick(kLatin), g.pick(kChinese), i);
      rel = name;
    } else if (sub) {
      // Deals second-level folders out to the top folders in turn: with a count of 1000, i = 23
      // gets parent 13 % 10 = 3.
      int64_t p = (i - tops) % tops;
      parent_id = fmt::format("res-{:07}", p);
      name = fmt::format("{} {}", g.pick(kChinese), i);
      // The path prefix is fixed text; the real tree is in parent_id. The i inside each name keeps
      // the paths distinct.
      rel = fmt::format("top/{}", name);
    } else {
      // Files go round the second-level folders the same way, offset by tops because those ids
      // start there: with a count of 1000, i = 215 gets 10 + 105 % 100 = 15.
      int64_t p = tops + (i - tops - subs) % subs;
      parent_id = fmt::format("res-{:07}", p);
      name = fmt::format("{}_{}_{}{}", g.pick(kLatin), g.pick(kChinese), i, g.pick(kExtensions));
      rel = fmt::format("top/sub/{}", name);
    }
    bool folder = top || sub;
    std::string description = g.sentence(8);
    // With a count of 1000 this picks rows 7, 107, ... 907. The count must be at least 10, as
    // count / 10 is the divisor, and at least 80 for a remainder of 7 to occur.
    if (i % (count / 10) == 7) description += fmt::format(" {} {}", kRareWord, kRareChinese);
    std::string updated = fmt::format("{}T{:02}:00:00+00:00", g.date(2019, 7), g.rng() % 24);
    bool summarised = !folder && i % 3 == 0;
    // Typed files have an even i and tagged rows an odd one, so no row has both a document type
    // and the tag.
    bool typed = !folder && i % 2 == 0;
    // The order must follow ?1 to ?20 of the insert statement.
    std::vector<kw::sqlite::Param> p{
        kw::sqlite::param(id),
        kw::sqlite::param(kWorkspace),
        parent_id.empty() ? kw::sqlite::Param(kw::sqlite::Null{}) : kw::sqlite::param(parent_id),
        kw::sqlite::param(folder ? "folder" : "file"),
        kw::sqlite::param(folder ? "folder" : "document"),
        kw::sqlite::param(name),
        kw::sqlite::param(description),
        kw::sqlite::param(folder ? "" : "application/octet-stream"),
        folder ? kw::sqlite::Param(kw::sqlite::Null{}) : kw::sqlite::param(static_cast<int64_t>(g.rng() % 5000000)),
        kw::sqlite::param(rel),
        kw::sqlite::param(folder),
        kw::sqlite::param(static_cast<int64_t>(folder ? 10 : 0)),
        kw::sqlite::param(updated),
        kw::sqlite::param(i % 5 == 0 ? "record" : "draft"),
        kw::sqlite::param(static_cast<int64_t>(summarised ? 1 : 0)),
        typed ? kw::sqlite::param(g.pick(kTypes)) : kw::sqlite::Param(kw::sqlite::Null{}),
        kw::sqlite::param(typed ? "internal" : ""),
        typed ? kw::sqlite::param(g.date(2015, 11)) : kw::sqlite::Param(kw::sqlite::Null{}),
        kw::sqlite::param(i % 4 == 0 ? "en" : "zh"),
        i % 2 == 1 ? kw::sqlite::param(std::string(kHalfTag)) : kw::sqlite::Param(kw::sqlite::Null{}),
    };
    check(insert->bind_all(p).ok() && insert->run().ok(), "insert resource");
    // SQLite refuses new bindings on a statement that has run and not been reset, so each one is
    // reset before its next row.
    insert->reset();
    if (summarised) {
      std::string text = g.sentence(40);
      check(summary->bind_all({kw::sqlite::param(id), kw::sqlite::param(text)}).ok() && summary->run().ok(),
            "insert summary");
      summary->reset();
    }
    // Independent of the other conditions: with a count of 1000, file 111 gets a summary, the tag
    // and both metadata rows.
    if (!folder && i % 5 == 1) {
      std::string parties = fmt::format(R"(["{}公司","{} Ltd"])", g.pick(kChinese), g.pick(kLatin));
      std::string subjects = fmt::format(R"(["{}","{}"])", g.pick(kChinese), g.pick(kLatin));
      double importance = static_cast<double>(g.rng() % 100) / 100.0;
      // The pairs hold pointers to the two strings above, which outlive the loop; both rows share
      // one importance, from 0.00 to 0.99.
      for (auto [kind, content] : {std::pair{"entities.party", &parties}, std::pair{"subjects", &subjects}}) {
        check(metadata->bind_all({kw::sqlite::param(id), kw::sqlite::param(kind), kw::sqlite::param(importance),
                                  kw::sqlite::param(*content)})
                      .ok() &&
                  metadata->run().ok(),
              "insert metadata");
        metadata->reset();
      }
    }
  }
  check(tx->commit().ok(), "commit");
  // Runs last because it derives the search rows from the rows inserted above; without it searches
  // would miss them.
  check(kw::db::rebuild_full_text(db).ok(), "full-text rebuild");
}

}  // namespace kw::bench
