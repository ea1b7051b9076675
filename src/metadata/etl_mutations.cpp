/*
 * Writes extraction templates and the extractions made with them, after checking the input. The
 * upsert and the extraction writer both refuse bad text before they touch the database. The upsert
 * looks up its row and writes it inside one transaction; adding an extraction first looks up the
 * resource and the template, and takes the workspace from the template's row. Failures come back
 * as a MutationError: validation, not found, or the database's error.
 */
#include "metadata/etl_mutations.h"

#include "common/time.h"
#include "common/uuid.h"
#include "json/reader.h"

namespace kw::etl {

namespace {

using store::MutationError;

// One JSON value of any kind with only white space around it.
store::MutResult<void> check_json(std::string_view text, std::string_view field) {
  // Tested apart, so that an empty text gets its own message instead of the parser's.
  if (text.empty()) return err(MutationError::validation(std::string(field) + " must not be empty"));
  // The parsed value serves only as the check and is dropped; callers store the text itself.
  auto parsed = json::parse(text);
  if (!parsed) return err(MutationError::validation(std::string(field) + " is not valid JSON: " + parsed.error().text()));
  return {};
}

MutationError not_found(std::string_view id) { return {MutationError::Kind::ResourceNotFound, std::string(id)}; }

}  // namespace

// Looks the pair up, then updates the row found or inserts one under a fresh id.
store::MutResult<ExtractionTemplate> etl_upsert_template(sqlite::Connection& db, const UpsertTemplateParams& p) {
  if (p.workspace_id.empty()) return err(MutationError::validation("workspace_id must not be empty"));
  if (p.name.empty()) return err(MutationError::validation("template name must not be empty"));
  if (auto ok = check_json(p.schema_json, "schema_json"); !ok) return err(std::move(ok).error());
  // Taken once, so that a new row has equal creation and update times.
  std::string now = now_rfc3339();
  // Begun before the lookup, so that the choice between update and insert and the write itself
  // belong to one transaction.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  auto existing = db.query_text("SELECT id FROM extraction_templates WHERE workspace_id = ?1 AND name = ?2",
                                {sqlite::param(p.workspace_id), sqlite::param(p.name)});
  std::optional<std::string> id = existing ? *existing : std::nullopt;
  // The starting zero is only a placeholder: both branches overwrite it, and the one check after
  // them covers either statement.
  sqlite::Res<int64_t> written = int64_t{0};
  if (id) {
    // Description and fingerprint are set even when the params leave them out: an upsert replaces
    // the old values and does not merge with them.
    written = db.execute(
        "UPDATE extraction_templates SET schema_json = ?1, description = ?2, fingerprint = ?3, updated_at = ?4 "
        "WHERE id = ?5",
        {sqlite::param(p.schema_json), sqlite::param(p.description), sqlite::param(p.fingerprint), sqlite::param(now),
         sqlite::param(*id)});
  } else {
    id = new_uuid_v4();
    // ?7 stands twice, so seven parameters fill eight columns and one time serves both created_at
    // and updated_at.
    written = db.execute(
        "INSERT INTO extraction_templates (id, workspace_id, name, fingerprint, schema_json, description, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        {sqlite::param(*id), sqlite::param(p.workspace_id), sqlite::param(p.name), sqlite::param(p.fingerprint),
         sqlite::param(p.schema_json), sqlite::param(p.description), sqlite::param(now)});
  }
  if (!written) return err(MutationError::sqlite(written.error()));
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  return ExtractionTemplate{std::move(*id), p.workspace_id, p.name, p.fingerprint, p.schema_json, p.description,
                            now, now};
}

store::MutResult<std::string> delete_extraction_template(sqlite::Connection& db, std::string_view template_id) {
  auto deleted = db.execute("DELETE FROM extraction_templates WHERE id = ?1", {sqlite::param(template_id)});
  if (!deleted) return err(MutationError::sqlite(deleted.error()));
  // An unknown id is no database error, only a delete that touched zero rows, so the count has to
  // be tested.
  if (*deleted == 0) return err(not_found(template_id));
  return std::string(template_id);
}

store::MutResult<Extraction> etl_put_extraction(sqlite::Connection& db, const PutExtractionParams& p) {
  if (auto ok = check_json(p.fields_json, "fields_json"); !ok) return err(std::move(ok).error());
  if (p.source != "extracted" && p.source != "generated") {
    return err(MutationError::validation("source must be 'extracted' or 'generated', got '" + p.source + "'"));
  }
  // Generated fields get confidence 1.0 whatever the caller sent: 0.4 becomes 1.0 for "generated"
  // but stays 0.4 for "extracted", where a missing value stays missing.
  std::optional<double> confidence = p.source == "generated" ? std::optional<double>(1.0) : p.confidence;
  auto count = db.query_int("SELECT COUNT(*) FROM resources WHERE id = ?1", {sqlite::param(p.resource_id)});
  if (!count) return err(MutationError::sqlite(count.error()));
  // The resource is checked ahead of the insert, so that the caller gets a not-found error that
  // names the id.
  if (count->value_or(0) == 0) return err(not_found(p.resource_id));
  auto workspace = db.query_text("SELECT workspace_id FROM extraction_templates WHERE id = ?1",
                                 {sqlite::param(p.template_id)});
  if (!workspace || !*workspace) return err(not_found(p.template_id));
  // The workspace comes from the template, not from the caller, so an extraction is filed under
  // its template's workspace. The initializer is positional and must follow the member order of
  // Extraction.
  Extraction e{new_uuid_v4(), p.resource_id, p.template_id, std::move(**workspace), p.fields_json, p.source,
               confidence,    p.model_id,    now_rfc3339()};
  auto inserted = db.execute(
      "INSERT INTO ext_generic (id, resource_id, template_id, workspace_id, fields_json, source, confidence, model_id, "
      "extracted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {sqlite::param(e.id), sqlite::param(e.resource_id), sqlite::param(e.template_id), sqlite::param(e.workspace_id),
       sqlite::param(e.fields_json), sqlite::param(e.source), sqlite::param(e.confidence), sqlite::param(e.model_id),
       sqlite::param(e.extracted_at)});
  if (!inserted) return err(MutationError::sqlite(inserted.error()));
  return e;
}

}  // namespace kw::etl
