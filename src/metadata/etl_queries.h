// The read side of extraction templates (`extraction_templates`) and
// extractions (`ext_generic`), with the records both sides return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::etl {

// One row of extraction_templates. The upsert fills it by position, and several neighbours share a
// type, so reordering members can compile and still put values in the wrong place.
struct ExtractionTemplate {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::optional<std::string> fingerprint;
  // Kept as text, not as a parsed value; the upsert has checked that it parses as JSON.
  std::string schema_json;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view record_name = "ExtractionTemplate";
  // Pairs each member with its outside name, such as workspace_id with workspaceId. A new member
  // has to be added here, to the column list and to the row reader.
  static auto fields() {
    using records::field;
    using T = ExtractionTemplate;
    // The names are what users of the record see, so changing one breaks them even though the code
    // still compiles.
    return std::tuple{field("id", &T::id),
                      field("workspaceId", &T::workspace_id),
                      field("name", &T::name),
                      field("fingerprint", &T::fingerprint).omit_none(),
                      field("schemaJson", &T::schema_json),
                      field("description", &T::description).omit_none(),
                      field("createdAt", &T::created_at),
                      field("updatedAt", &T::updated_at)};
  }
  // Compares every member, times included, so a template read before and after a later upsert can
  // differ in updated_at alone.
  bool operator==(const ExtractionTemplate&) const = default;
};

// One row of ext_generic: the fields obtained from one resource with one template. Adding an
// extraction fills it by position too, so the member order matters here as well.
struct Extraction {
  std::string id;
  std::string resource_id;
  std::string template_id;
  // Copied from the template when the extraction is added.
  std::string workspace_id;
  std::string fields_json;
  // The write side accepts only "extracted" or "generated".
  std::string source;
  // Set to 1.0 for generated fields; for extracted ones it is what the caller gave, possibly
  // nothing.
  std::optional<double> confidence;
  std::optional<std::string> model_id;
  // Set by the write side when it stores the row. The lists sort on this text, so newest first
  // depends on times written in one format.
  std::string extracted_at;

  static constexpr std::string_view record_name = "Extraction";
  static auto fields() {
    using records::field;
    using E = Extraction;
    return std::tuple{field("id", &E::id),
                      field("resourceId", &E::resource_id),
                      field("templateId", &E::template_id),
                      field("workspaceId", &E::workspace_id),
                      field("fieldsJson", &E::fields_json),
                      field("source", &E::source),
                      field("confidence", &E::confidence).omit_none(),
                      field("modelId", &E::model_id).omit_none(),
                      field("extractedAt", &E::extracted_at)};
  }
  // Two extractions added with the same content are still unequal, since each gets an id of its
  // own.
  bool operator==(const Extraction&) const = default;
};

// Ordered by name (byte order).
query::QueryResult<std::vector<ExtractionTemplate>> list_extraction_templates(sqlite::Connection& db,
                                                                             std::string_view workspace_id);
// Any failure reads as none.
std::optional<ExtractionTemplate> get_extraction_template_by_id(sqlite::Connection& db, std::string_view id);
// Both parts are needed, as a name identifies a template only within its workspace.
std::optional<ExtractionTemplate> get_extraction_template_by_name(sqlite::Connection& db, std::string_view workspace_id,
                                                                  std::string_view name);

// Newest first.
query::QueryResult<std::vector<Extraction>> list_extractions_by_resource(sqlite::Connection& db,
                                                                        std::string_view resource_id);
// Newest first; a negative limit lists all, as the database reads it.
query::QueryResult<std::vector<Extraction>> list_extractions_by_template(sqlite::Connection& db,
                                                                        std::string_view template_id,
                                                                        std::optional<int64_t> limit);
// Counts all extractions of the template, whatever limit a listing uses. Unlike the
// single-template lookups, it reports a database failure as an error.
query::QueryResult<int64_t> count_extractions_by_template(sqlite::Connection& db, std::string_view template_id);

}  // namespace kw::etl
