// The write side of extraction templates and extractions.
//
// Invariants:
//  1. A template is identified by (workspace id, name), compared byte for
//     byte; an upsert of an existing pair rewrites it in place (same id,
//     same stored creation time).
//  2. Schema and field texts are stored exactly as given, once they parse
//     as one JSON value.
//  3. Extractions are only added; they go with their template or resource
//     (cascading foreign keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metadata/etl_queries.h"
#include "records/record.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"

namespace kw::etl {

struct UpsertTemplateParams {
  std::string workspace_id;
  std::string name;
  std::string schema_json;
  std::optional<std::string> description;
  std::optional<std::string> fingerprint;

  static constexpr std::string_view record_name = "UpsertTemplateParams";
  static auto fields() {
    using records::field;
    using P = UpsertTemplateParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("name", &P::name),
                      field("schemaJson", &P::schema_json), field("description", &P::description),
                      field("fingerprint", &P::fingerprint)};
  }
};

struct PutExtractionParams {
  std::string resource_id;
  std::string template_id;
  std::string fields_json;
  std::string source = "extracted";
  std::optional<double> confidence;
  std::optional<std::string> model_id;

  static constexpr std::string_view record_name = "PutExtractionParams";
  static auto fields() {
    using records::field;
    using P = PutExtractionParams;
    return std::tuple{field("resourceId", &P::resource_id),  field("templateId", &P::template_id),
                      field("fieldsJson", &P::fields_json),  field("source", &P::source).otherwise("extracted"),
                      field("confidence", &P::confidence),   field("modelId", &P::model_id)};
  }
};

store::MutResult<ExtractionTemplate> etl_upsert_template(sqlite::Connection& db, const UpsertTemplateParams& params);
// The deleted template's id; "resource not found: <id>" when none was deleted.
store::MutResult<std::string> delete_extraction_template(sqlite::Connection& db, std::string_view template_id);
store::MutResult<Extraction> etl_put_extraction(sqlite::Connection& db, const PutExtractionParams& params);

}  // namespace kw::etl
