/*
 * Reads templates and extractions back from the database. Each public function supplies its SQL
 * text and parameters; read_rows prepares, binds and collects, and a row reader turns each row
 * into a record. The readers fetch columns by position, so they depend on the order of the two
 * column lists that are formatted into the SELECT texts. The list functions pass errors on, while
 * the two single-template lookups turn them into an empty result.
 */
#include "metadata/etl_queries.h"

#include <fmt/format.h>

#include "queries/columns.h"

namespace kw::etl {

namespace {

namespace columns = query::columns;
using query::QueryError;

// The order is a contract with read_template, which reads by index: schema_json, for example, must
// stay at 4. A column added in the middle shifts every index after it.
constexpr std::string_view kTemplateColumns =
    "id, workspace_id, name, fingerprint, schema_json, description, created_at, updated_at";
// read_extraction relies on this order in the same way: confidence is at 6, model_id at 7,
// extracted_at at 8.
constexpr std::string_view kExtractionColumns =
    "id, resource_id, template_id, workspace_id, fields_json, source, confidence, model_id, extracted_at";

// Builds one template from the current row, and stops with the database error at the first column
// that cannot be read.
sqlite::Res<ExtractionTemplate> read_template(const sqlite::Statement& s) {
  ExtractionTemplate t;
  // The first three columns are all required texts, so one loop fills them; the position in this
  // array is the column index.
  std::string* texts[] = {&t.id, &t.workspace_id, &t.name};
  for (int i = 0; i < 3; ++i) {
    auto v = columns::text(s, i);
    if (!v) return err(v.error());
    *texts[i] = std::move(v).value();
  }
  // Fingerprint and description may be absent, so they use the optional reader; the other columns
  // must hold a text.
  auto fingerprint = columns::opt_text(s, 3);
  if (!fingerprint) return err(fingerprint.error());
  auto schema = columns::text(s, 4);
  if (!schema) return err(schema.error());
  auto description = columns::opt_text(s, 5);
  if (!description) return err(description.error());
  auto created = columns::text(s, 6);
  if (!created) return err(created.error());
  auto updated = columns::text(s, 7);
  if (!updated) return err(updated.error());
  t.fingerprint = std::move(fingerprint).value();
  t.schema_json = std::move(schema).value();
  t.description = std::move(description).value();
  t.created_at = std::move(created).value();
  t.updated_at = std::move(updated).value();
  return t;
}

sqlite::Res<Extraction> read_extraction(const sqlite::Statement& s) {
  Extraction e;
  // Columns 0 to 5 in select order. The bound of the loop below must match the number of entries
  // here.
  std::string* texts[] = {&e.id, &e.resource_id, &e.template_id, &e.workspace_id, &e.fields_json, &e.source};
  for (int i = 0; i < 6; ++i) {
    auto v = columns::text(s, i);
    if (!v) return err(v.error());
    *texts[i] = std::move(v).value();
  }
  // Confidence and model may both be missing, which is not an error: only a failed read ends the
  // function.
  auto confidence = columns::opt_real(s, 6);
  if (!confidence) return err(confidence.error());
  auto model = columns::opt_text(s, 7);
  if (!model) return err(model.error());
  auto at = columns::text(s, 8);
  if (!at) return err(at.error());
  e.confidence = *confidence;
  e.model_id = std::move(model).value();
  e.extracted_at = std::move(at).value();
  return e;
}

// The shared path of the queries that return records: prepare, bind, collect. A failure at any
// step is wrapped as a QueryError; no matching row gives an empty vector, not an error. Parameters
// are given in the order ?1, ?2.
template <class Row, class Read>
query::QueryResult<std::vector<Row>> read_rows(sqlite::Connection& db, std::string_view sql,
                                               const std::vector<sqlite::Param>& params, Read read) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return err(QueryError::sqlite(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return err(QueryError::sqlite(b.error()));
  auto rows = columns::collect_rows<Row>(*stmt, read);
  if (!rows) return err(QueryError::sqlite(rows.error()));
  return std::move(rows).value();
}

std::optional<ExtractionTemplate> one_template(sqlite::Connection& db, std::string_view sql,
                                               const std::vector<sqlite::Param>& params) {
  auto rows = read_rows<ExtractionTemplate>(db, sql, params, read_template);
  // A failed query and an empty result look the same to the caller, so a none here does not prove
  // that the row is absent.
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

query::QueryResult<std::vector<ExtractionTemplate>> list_extraction_templates(sqlite::Connection& db,
                                                                             std::string_view workspace_id) {
  // Static, so the text is formatted once, at the first call, and reused by later ones.
  static const std::string sql =
      fmt::format("SELECT {} FROM extraction_templates WHERE workspace_id = ?1 ORDER BY name ASC", kTemplateColumns);
  return read_rows<ExtractionTemplate>(db, sql, {sqlite::param(workspace_id)}, read_template);
}

std::optional<ExtractionTemplate> get_extraction_template_by_id(sqlite::Connection& db, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM extraction_templates WHERE id = ?1", kTemplateColumns);
  return one_template(db, sql, {sqlite::param(id)});
}

std::optional<ExtractionTemplate> get_extraction_template_by_name(sqlite::Connection& db, std::string_view workspace_id,
                                                                  std::string_view name) {
  // The upsert looks its row up by this same pair, so at most one row is expected; were there
  // more, the first would be returned.
  static const std::string sql =
      fmt::format("SELECT {} FROM extraction_templates WHERE workspace_id = ?1 AND name = ?2", kTemplateColumns);
  return one_template(db, sql, {sqlite::param(workspace_id), sqlite::param(name)});
}

query::QueryResult<std::vector<Extraction>> list_extractions_by_resource(sqlite::Connection& db,
                                                                        std::string_view resource_id) {
  // Rows with the same extracted_at come in no set order, as there is no second sort key.
  static const std::string sql = fmt::format(
      "SELECT {} FROM ext_generic WHERE resource_id = ?1 ORDER BY extracted_at DESC", kExtractionColumns);
  return read_rows<Extraction>(db, sql, {sqlite::param(resource_id)}, read_extraction);
}

query::QueryResult<std::vector<Extraction>> list_extractions_by_template(sqlite::Connection& db,
                                                                        std::string_view template_id,
                                                                        std::optional<int64_t> limit) {
  static const std::string all = fmt::format(
      "SELECT {} FROM ext_generic WHERE template_id = ?1 ORDER BY extracted_at DESC", kExtractionColumns);
  // Built from the text above, so the two forms cannot differ in filter or order. It has to stay
  // below it, because it reads that string when it is initialized.
  static const std::string limited = all + " LIMIT ?2";
  // Without a limit the text without ?2 is used, so the parameters bound match those in the
  // statement. A limit of 0 is a real limit and returns no rows.
  if (!limit) return read_rows<Extraction>(db, all, {sqlite::param(template_id)}, read_extraction);
  return read_rows<Extraction>(db, limited, {sqlite::param(template_id), sqlite::param(*limit)}, read_extraction);
}

query::QueryResult<int64_t> count_extractions_by_template(sqlite::Connection& db, std::string_view template_id) {
  auto n = db.query_int("SELECT COUNT(*) FROM ext_generic WHERE template_id = ?1", {sqlite::param(template_id)});
  if (!n) return err(QueryError::sqlite(n.error()));
  // COUNT(*) gives one row even when nothing matches, so a template without extractions, or an
  // unknown id, counts as 0.
  return n->value_or(0);
}

}  // namespace kw::etl
