// Metadata queries over the index: the similar-resource metadata look-up
// that logs itself, shared by `find_similar_resources` and the filter
// engine's `similar` template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "metadata/operations.h"
#include "sqlite/connection.h"

namespace kw::metadata {

// The metadata store over the caller's locked connection.
struct MetadataStore {
  sqlite::Connection& db;
};

// Resources of the workspace with the document type (when given) and every
// party in an "entities.party" row, one record each, most important first,
// then most recently updated; at most `limit`. On success one find_similar
// entry is logged. `amount_min` and `amount_max` are accepted and unused.
Result<std::vector<MetadataRecord>, MetadataError> query_metadata_with_log(
    MetadataStore store, std::string_view workspace_id, const std::optional<std::string>& doc_type,
    const std::vector<std::string>& parties, std::optional<double> amount_min, std::optional<double> amount_max,
    int64_t limit);

// One `MetadataRecord` from the row's first eight columns (resource id,
// kind, importance, domain, content, model id, creation and update time),
// each of its expected storage class; the texts are not checked.
sqlite::Res<MetadataRecord> read_metadata_row(const sqlite::Statement& s);

// The diagnostic form of a text in log payloads: quoted, with quotes,
// backslashes, control and invisible characters escaped.
std::string debug_text(std::string_view text);

}  // namespace kw::metadata
