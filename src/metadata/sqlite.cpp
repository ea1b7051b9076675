#include "metadata/sqlite.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "queries_columns.h"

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
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= s.size()) {
    ++i;
    return b;
  }
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return c;
}

std::string party_condition(int n) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM resource_metadata m WHERE m.resource_id = r.id AND m.metadata_kind = 'entities.party' "
      "AND m.content_json LIKE ?{})",
      n);
}

sqlite::Error not_read_only() { return sqlite::Error{0, "Query is not read-only"}; }

// The row's kind and domain must be known texts; the checks run in the
// order the look-up has always reported them.
sqlite::Res<MetadataRecord> read_record(const sqlite::Statement& s) {
  auto kind = columns::text(s, 1);
  if (!kind) return err(kind.error());
  auto domain = columns::text(s, 3);
  if (!domain) return err(domain.error());
  if (auto resource_id = columns::text(s, 0); !resource_id) return err(resource_id.error());
  if (!parse_metadata_kind(*kind)) return err(not_read_only());
  if (auto importance = columns::real(s, 2); !importance) return err(importance.error());
  if (!parse_metadata_domain(*domain)) return err(not_read_only());
  return read_metadata_row(s);
}

std::string find_similar_payload(const std::optional<std::string>& doc_type, const std::vector<std::string>& parties,
                                 size_t hits) {
  std::string type = doc_type ? "Some(" + debug_text(*doc_type) + ")" : "None";
  std::string list;
  for (const auto& p : parties) {
    if (!list.empty()) list += ", ";
    list += debug_text(p);
  }
  return fmt::format("doc_type={} parties=[{}] hit={}", type, list, hits);
}

}  // namespace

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

Result<std::vector<MetadataRecord>, MetadataError> query_metadata_with_log(
    MetadataStore store, std::string_view workspace_id, const std::optional<std::string>& doc_type,
    const std::vector<std::string>& parties, std::optional<double>, std::optional<double>, int64_t limit) {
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
  for (const auto& p : patterns) params.push_back(sqlite::param(p));
  std::string sql = fmt::format(
      "SELECT rm.resource_id, rm.metadata_kind, rm.importance, rm.domain, rm.content_json, rm.model_id, "
      "rm.created_at, rm.updated_at FROM resource_metadata rm JOIN resources r ON r.id = rm.resource_id "
      "WHERE {} GROUP BY r.id ORDER BY rm.importance DESC, r.updated_at DESC LIMIT {}",
      conditions, limit);

  auto stmt = store.db.prepare(sql);
  if (!stmt) return err(MetadataError::sqlite(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return err(MetadataError::sqlite(b.error()));
  std::vector<MetadataRecord> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(MetadataError::sqlite(row.error()));
    if (!*row) break;
    auto rec = read_record(*stmt);
    if (!rec) return err(MetadataError::sqlite(rec.error()));
    records.push_back(std::move(rec).value());
  }
  log_meta_operation(store.db, workspace_id, std::nullopt, MetaOperationKind::FindSimilar,
                     find_similar_payload(doc_type, parties, records.size()));
  return records;
}

}  // namespace kw::metadata
