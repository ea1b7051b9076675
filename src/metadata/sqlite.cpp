/*
 * Finds resources similar by document type and parties, and supplies the row reader and text
 * quoting that go with it. The look-up builds one set of conditions and parameters and uses it for
 * two statements: a sliced one tried first, and a plain one that answers whenever the slices
 * cannot be shown to give the same result. An empty optional means "use the plain statement",
 * while an error ends the look-up. Only after success is the log entry written.
 */
#include "metadata/sqlite.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "queries/columns.h"
#include "queries/rowid_slices.h"

namespace kw::metadata {

namespace {

namespace columns = query::columns;

// Code points written as \u{..}: controls, format characters, separators
// other than the plain space, and the common combining marks.
constexpr std::array<std::pair<char32_t, char32_t>, 31> kEscapedRanges{{
    {0x00, 0x1F},     {0x7F, 0x9F},     {0xA0, 0xA0},     {0xAD, 0xAD},     {0x300, 0x36F},   {0x483, 0x489},
    {0x591, 0x5BD},   {0x600, 0x605},   {0x61C, 0x61C},   {0x6DD, 0x6DD},   {0x70F, 0x70F},   {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
    {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xDFFF},
    {0xE000, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
}};

// Both ends of a range are included. The scan is linear, so the result does not depend on the
// order of the table.
bool escaped(char32_t c) {
  for (auto [lo, hi] : kEscapedRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // The high bits of the first byte tell how many continuation bytes follow; -1 marks a byte that
  // cannot start a sequence.
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  // A sequence cut off by the end of the text counts as invalid too. Just one byte is consumed, so
  // the caller's loop moves forward on any input.
  if (extra < 0 || i + extra >= s.size()) {
    ++i;
    return b;
  }
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. For C3 A9, 0xC3 gives 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    // A wrong continuation byte gives up the whole sequence but consumes only its first byte, so
    // the bytes after it are decoded afresh.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return c;
}

// One test for one party, with `n` as its parameter number. EXISTS adds no rows to the join, and
// each party may be matched by a different row of the same resource.
std::string party_condition(int n) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM resource_metadata m WHERE m.resource_id = r.id AND m.metadata_kind = 'entities.party' "
      "AND m.content_json LIKE ?{})",
      n);
}

// read_record returns this for a kind or domain text that the parse functions do not know.
sqlite::Error not_read_only() { return sqlite::Error{0, "Query is not read-only"}; }

// The row's kind and domain must be known texts; the checks run in the
// order the look-up has always reported them.
sqlite::Res<MetadataRecord> read_record(const sqlite::Statement& s) {
  auto kind = columns::text(s, 1);
  if (!kind) return err(kind.error());
  auto domain = columns::text(s, 3);
  if (!domain) return err(domain.error());
  // Read here only for its error, to keep the order of checks; read_metadata_row reads the value
  // again.
  if (auto resource_id = columns::text(s, 0); !resource_id) return err(resource_id.error());
  if (!parse_metadata_kind(*kind)) return err(not_read_only());
  if (auto importance = columns::real(s, 2); !importance) return err(importance.error());
  if (!parse_metadata_domain(*domain)) return err(not_read_only());
  return read_metadata_row(s);
}

// For type "invoice", parties "North" and "South" and 2 hits this gives doc_type=Some("invoice")
// parties=["North", "South"] hit=2.
std::string find_similar_payload(const std::optional<std::string>& doc_type, const std::vector<std::string>& parties,
                                 size_t hits) {
  std::string type = doc_type ? "Some(" + debug_text(*doc_type) + ")" : "None";
  std::string list;
  for (const auto& p : parties) {
    // Works for an empty party name as well, because debug_text returns at least the two quotes.
    if (!list.empty()) list += ", ";
    list += debug_text(p);
  }
  return fmt::format("doc_type={} parties=[{}] hit={}", type, list, hits);
}

}  // namespace

// Reads strictly left to right and returns the first failure. Importance is read as a double and
// narrowed to float, so a stored 0.7 is kept only to 32-bit precision.
sqlite::Res<MetadataRecord> read_metadata_row(const sqlite::Statement& s) {
  auto resource = columns::text(s, 0);
  if (!resource) return err(resource.error());
  auto kind = columns::text(s, 1);
  if (!kind) return err(kind.error());
  auto importance = columns::real(s, 2);
  if (!importance) return err(importance.error());
  auto domain = columns::text(s, 3);
  if (!domain) return err(domain.error());
  auto content = columns::text(s, 4);
  if (!content) return err(content.error());
  auto model = columns::opt_text(s, 5);
  if (!model) return err(model.error());
  auto created = columns::text(s, 6);
  if (!created) return err(created.error());
  auto updated = columns::text(s, 7);
  if (!updated) return err(updated.error());
  return MetadataRecord{std::move(resource).value(), std::move(kind).value(), static_cast<float>(*importance),
                        std::move(domain).value(),   std::move(content).value(), std::move(model).value(),
                        std::move(created).value(),  std::move(updated).value()};
}

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    // Remembered so that an unescaped character is copied as its original bytes, including a byte
    // that was not valid UTF-8.
    size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped(c)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    else out.append(text.substr(start, i - start));
  }
  out += '"';
  return out;
}

namespace {

// A group's row, with what orders it: importance and the resource's time,
// both descending, then the resource's id (groups leave GROUP BY in id
// order, and rows that tie keep the order they arrive in).
struct SimilarRow {
  int64_t meta_rowid = 0;
  double importance = 0;
  std::string updated_at;
  std::string resource_id;
};

// Must agree with the ORDER BY of the statements, because it merges groups that SQLite ordered
// slice by slice. The resource id settles the last ties, so no two groups compare equal.
// Importance cannot be NaN here: SQLite stores NaN as NULL, which the column type check in
// read_similar_slice turns away.
bool comes_before(const SimilarRow& a, const SimilarRow& b) {
  if (a.importance != b.importance) return a.importance > b.importance;
  if (int c = a.updated_at.compare(b.updated_at); c != 0) return c > 0;
  return a.resource_id < b.resource_id;
}

// One slice's groups; nothing when a value is not of the type compared here.
sqlite::Res<std::optional<std::vector<SimilarRow>>> read_similar_slice(sqlite::Connection& c, const std::string& sql,
                                                                       std::vector<sqlite::Param> params,
                                                                       const RowidStretch& slice) {
  auto s = c.prepare_cached(sql);
  if (!s) return err(s.error());
  // `params` is this call's own copy, so adding the bounds leaves the shared list untouched. They
  // must come last, in this order, to match the two highest parameter numbers.
  params.push_back(sqlite::param(slice.first));
  params.push_back(sqlite::param(slice.second));
  if (auto b = s->bind_all(params); !b) return err(b.error());
  std::vector<SimilarRow> rows;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) return std::optional<std::vector<SimilarRow>>(std::move(rows));
    // SQLite ranks values of different types by its own rules, which comes_before does not copy.
    // An integer or NULL importance therefore gives up the sliced way instead of risking another
    // order.
    if (s->column_type(1) != sqlite::ColumnType::Float || s->column_type(2) != sqlite::ColumnType::Text ||
        s->column_type(3) != sqlite::ColumnType::Text)
      return std::optional<std::vector<SimilarRow>>();
    rows.push_back(SimilarRow{s->get_int(0), s->get_double(1), s->get_text(2), s->get_text(3)});
  }
}

// The statement's answer read in slices of the resources' rowids, each slice
// grouped and ordered by the same plan, its first `limit` groups merged here.
// A group is one resource, so it lies within one slice, and the plan's
// loops give its rows in the same order, so the same row stands for it.
// Nothing when the sliced statement would be planned otherwise, or a value
// is not of the type compared here: the plain statement answers then.
sqlite::Res<std::optional<std::vector<MetadataRecord>>> similar_in_slices(
    sqlite::Connection& db, const std::string& conditions, const std::vector<sqlite::Param>& params,
    const std::string& plain_sql, int64_t limit) {
  using Answer = std::optional<std::vector<MetadataRecord>>;
  auto n = params.size();
  // The bounds take the numbers after the shared parameters: with four of those, ?5 and ?6. The
  // unary plus keeps SQLite from using the bounds to search by rowid, so they filter rows without
  // inviting another plan. Limiting each slice loses nothing, since a group among the first
  // `limit` overall is also among the first `limit` of its slice.
  std::string sql = fmt::format(
      "SELECT rm.rowid, rm.importance, r.updated_at, r.id FROM resource_metadata rm JOIN resources r "
      "ON r.id = rm.resource_id WHERE {} AND +r.rowid >= ?{} AND +r.rowid <= ?{} GROUP BY r.id "
      "ORDER BY rm.importance DESC, r.updated_at DESC LIMIT {}",
      conditions, n + 1, n + 2, limit);
  auto with_stretch = params;
  // Placeholder bounds, used only to ask for the plan; read_similar_slice adds the real ones.
  with_stretch.push_back(sqlite::param(int64_t{0}));
  with_stretch.push_back(sqlite::param(int64_t{0}));
  auto sliced_plan = db.query_plan(sql, with_stretch);
  if (!sliced_plan) return err(sliced_plan.error());
  auto plain_plan = db.query_plan(plain_sql, params);
  if (!plain_plan) return err(plain_plan.error());
  // Another plan could visit rows in another order and so pick a different row to stand for a
  // group.
  if (*sliced_plan != *plain_plan) return Answer();

  auto slices = read_in_slices<sqlite::Res<std::optional<std::vector<SimilarRow>>>>(
      db, [&](sqlite::Connection& c, const RowidStretch& slice) { return read_similar_slice(c, sql, params, slice); });
  std::vector<SimilarRow> rows;
  for (auto& slice : slices) {
    if (!slice) return err(slice.error());
    // One slice without an answer drops them all, as a merge of the rest would miss groups.
    if (!*slice) return Answer();
    std::move((*slice)->begin(), (*slice)->end(), std::back_inserter(rows));
  }
  // A negative limit means no limit to SQLite, so every row is kept then, just as in the plain
  // statement.
  auto kept = limit < 0 ? rows.size() : std::min(rows.size(), static_cast<size_t>(limit));
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), comes_before);

  // Sorting needs only the four small values, so the full rows are fetched afterwards, and only
  // for the groups kept. The column order is the one read_record expects.
  auto by_rowid = db.prepare_cached(
      "SELECT resource_id, metadata_kind, importance, domain, content_json, model_id, created_at, updated_at "
      "FROM resource_metadata WHERE rowid = ?1");
  if (!by_rowid) return err(by_rowid.error());
  std::vector<MetadataRecord> records;
  for (size_t i = 0; i < kept; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    by_rowid->reset();
    if (auto b = by_rowid->bind_all({sqlite::param(rows[i].meta_rowid)}); !b) return err(b.error());
    auto row = by_rowid->step();
    if (!row) return err(row.error());
    if (!*row) return Answer();  // gone since the slices were read
    auto record = read_record(*by_rowid);
    if (!record) return err(record.error());
    records.push_back(std::move(record).value());
  }
  return Answer(std::move(records));
}

// The plain way: SQLite groups, orders and limits, and the rows are taken as they come. One row
// that fails read_record fails the whole call.
sqlite::Res<std::vector<MetadataRecord>> read_records(sqlite::Connection& db, const std::string& sql,
                                                      const std::vector<sqlite::Param>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return err(stmt.error());
  if (auto b = stmt->bind_all(params); !b) return err(b.error());
  std::vector<MetadataRecord> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(row.error());
    if (!*row) return records;
    auto rec = read_record(*stmt);
    if (!rec) return err(rec.error());
    records.push_back(std::move(rec).value());
  }
}

}  // namespace

Result<std::vector<MetadataRecord>, MetadataError> query_metadata_with_log(
    MetadataStore store, std::string_view workspace_id, const std::optional<std::string>& doc_type,
    const std::vector<std::string>& parties, std::optional<double>, std::optional<double>, int64_t limit) {
  // The bare ? comes first in the statement, so SQLite numbers it 1; later conditions use explicit
  // numbers from 2. With a document type and two parties these are ?2 for the type and ?3 and ?4
  // for the parties, the same order in which `params` is filled.
  std::string conditions = "r.workspace_id = ?";
  std::vector<std::string> patterns;
  std::vector<sqlite::Param> params{sqlite::param(workspace_id)};
  int n = 2;
  if (doc_type) {
    conditions += fmt::format(" AND r.doc_type = ?{}", n++);
    params.push_back(sqlite::param(*doc_type));
  }
  patterns.reserve(parties.size());
  for (const auto& party : parties) {
    conditions += " AND " + party_condition(n++);
    patterns.push_back("%" + party + "%");
  }
  // Done after all patterns exist, since a text parameter refers to its string and a growing
  // vector could move it. `patterns` must also outlive both statements below.
  for (const auto& p : patterns) params.push_back(sqlite::param(p));
  // The join yields one row per metadata row, and GROUP BY folds them into one per resource.
  // `conditions` must stay the same text as in the sliced statement, or the two would answer
  // different questions.
  std::string sql = fmt::format(
      "SELECT rm.resource_id, rm.metadata_kind, rm.importance, rm.domain, rm.content_json, rm.model_id, "
      "rm.created_at, rm.updated_at FROM resource_metadata rm JOIN resources r ON r.id = rm.resource_id "
      "WHERE {} GROUP BY r.id ORDER BY rm.importance DESC, r.updated_at DESC LIMIT {}",
      conditions, limit);

  auto sliced = similar_in_slices(store.db, conditions, params, sql, limit);
  if (!sliced) return err(MetadataError::sqlite(sliced.error()));
  // An empty optional falls through to the plain statement; a sliced answer, even one with no
  // records, is final.
  auto records = *sliced ? std::move(**sliced) : read_records(store.db, sql, params);
  if (!records) return err(MetadataError::sqlite(records.error()));
  // Comes after both error returns, so a failed look-up leaves no entry, and before the records
  // are moved out, as it needs their number.
  log_meta_operation(store.db, workspace_id, std::nullopt, MetaOperationKind::FindSimilar,
                     find_similar_payload(doc_type, parties, records->size()));
  return std::move(records).value();
}

}  // namespace kw::metadata
