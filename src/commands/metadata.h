// The resource-metadata commands: the metadata view of one resource, the
// similar-resource look-up, and memory recall, forget and export; with the
// request and result records that cross the command boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/app_state.h"
#include "metadata/operations.h"
#include "records/record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::metadata {

// get_resource_metadata wraps this view in an optional, so having no view at all is told apart
// from a view whose optional members are none. The identity members and updated_at are plain
// strings: they cannot say none, only be empty.
struct ResourceMetadataView {
  std::string resource_id;
  std::string name;
  std::string rel_path;
  std::string kind;
  std::optional<std::string> doc_type;
  std::optional<std::string> classification;
  std::optional<std::string> doc_date;
  std::optional<std::string> doc_language;
  // Held as one string beside the typed metadata list below; they are separate members, and
  // nothing in this type keeps the two in step.
  std::optional<std::string> metadata_json;
  std::optional<std::string> description;
  std::optional<std::string> ai_state;
  std::string updated_at;
  std::vector<MetadataRecord> metadata;

  static constexpr std::string_view record_name = "ResourceMetadataView";
  // Pairs each outward camelCase name with a pointer to its member, for example "relPath" with
  // rel_path. It reads no instance, so it can be static. A member added above without an entry
  // here is missing from the tuple, and code that walks fields() will not see it. The other
  // records below follow the same pattern.
  static auto fields() {
    using records::field;
    using V = ResourceMetadataView;
    return std::tuple{field("resourceId", &V::resource_id),   field("name", &V::name),
                      field("relPath", &V::rel_path),         field("kind", &V::kind),
                      field("docType", &V::doc_type),         field("classification", &V::classification),
                      field("docDate", &V::doc_date),         field("docLanguage", &V::doc_language),
                      field("metadataJson", &V::metadata_json), field("description", &V::description),
                      field("aiState", &V::ai_state),         field("updatedAt", &V::updated_at),
                      field("metadata", &V::metadata)};
  }
};

struct FindSimilarRequest {
  std::string workspace_id;
  std::optional<std::string> doc_type;
  // A plain vector, so code reading the request has only the empty list to handle and no separate
  // none case, unlike the optional members around it.
  std::vector<std::string> parties;
  // The two bounds are optional independently, so a half-open range can be held: amount_min = 1000
  // with amount_max none has no upper end. Zero is a real bound and differs from none, so test for
  // presence, not for a non-zero value.
  std::optional<double> amount_min;
  std::optional<double> amount_max;
  // Unsigned, so a negative limit cannot be held here. MemoryRecallRequest::limit is signed and
  // can hold one, so code moved from one to the other has to mind the difference.
  std::optional<uint64_t> limit;

  static constexpr std::string_view record_name = "FindSimilarRequest";
  static auto fields() {
    using records::field;
    using R = FindSimilarRequest;
    return std::tuple{field("workspaceId", &R::workspace_id), field("docType", &R::doc_type).reach(),
                      field("parties", &R::parties).otherwise({}), field("amountMin", &R::amount_min).reach(),
                      field("amountMax", &R::amount_max).reach(), field("limit", &R::limit).reach()};
  }
};

struct SimilarResourceHit {
  std::string resource_id;
  std::string name;
  std::string rel_path;
  std::string metadata_kind;
  float importance = 0;
  std::string domain;
  std::string content_json;

  static constexpr std::string_view record_name = "SimilarResourceHit";
  static auto fields() {
    using records::field;
    using H = SimilarResourceHit;
    return std::tuple{field("resourceId", &H::resource_id), field("name", &H::name),
                      field("relPath", &H::rel_path),       field("metadataKind", &H::metadata_kind),
                      field("importance", &H::importance),  field("domain", &H::domain),
                      field("contentJson", &H::content_json)};
  }
};

struct FindSimilarResult {
  std::vector<SimilarResourceHit> hits;
  // Stored beside the list, not derived from it: whoever fills the result has to set both. The
  // default of 0 agrees with the empty list of a fresh result.
  uint64_t total = 0;

  static constexpr std::string_view record_name = "FindSimilarResult";
  static auto fields() {
    using records::field;
    return std::tuple{field("hits", &FindSimilarResult::hits), field("total", &FindSimilarResult::total)};
  }
};

struct MemoryRecallRequest {
  std::string workspace_id;
  std::optional<int64_t> limit;
  std::optional<std::string> operation_kind;
  // Text, not a time type: the record holds any string, so its form is a matter for the code that
  // uses it.
  std::optional<std::string> since;

  static constexpr std::string_view record_name = "MemoryRecallRequest";
  static auto fields() {
    using records::field;
    using R = MemoryRecallRequest;
    return std::tuple{field("workspaceId", &R::workspace_id), field("limit", &R::limit).reach(),
                      field("operationKind", &R::operation_kind).reach(), field("since", &R::since).reach()};
  }
};

struct MemoryForgetRequest {
  std::string workspace_id;
  // With this and metadata_kind both none, the request names nothing narrower than the workspace
  // itself.
  std::optional<std::string> resource_id;
  std::optional<std::string> metadata_kind;
  // Three states: none, false and true. Testing the optional on its own asks only whether a value
  // was given, so an explicit false would pass such a test; the contained value has to be read as
  // well.
  std::optional<bool> confirm_full_workspace;

  static constexpr std::string_view record_name = "MemoryForgetRequest";
  static auto fields() {
    using records::field;
    using R = MemoryForgetRequest;
    return std::tuple{field("workspaceId", &R::workspace_id), field("resourceId", &R::resource_id).reach(),
                      field("metadataKind", &R::metadata_kind).reach(),
                      field("confirmFullWorkspace", &R::confirm_full_workspace).reach()};
  }
};

struct MemoryForgetResult {
  uint64_t deleted = 0;

  static constexpr std::string_view record_name = "MemoryForgetResult";
  static auto fields() { return std::tuple{records::field("deleted", &MemoryForgetResult::deleted)}; }
};

struct MemoryExportRequest {
  std::string workspace_id;
  // None and an empty list are different values here and in include_kinds: the first says no list
  // was given, the second that a list with no entries was.
  std::optional<std::vector<std::string>> include_domains;
  std::optional<std::vector<std::string>> include_kinds;
  std::optional<std::string> output_filename;

  static constexpr std::string_view record_name = "MemoryExportRequest";
  static auto fields() {
    using records::field;
    using R = MemoryExportRequest;
    return std::tuple{field("workspaceId", &R::workspace_id), field("includeDomains", &R::include_domains).reach(),
                      field("includeKinds", &R::include_kinds).reach(),
                      field("outputFilename", &R::output_filename).reach()};
  }
};

struct MemoryExportResult {
  std::string output_path;
  std::string absolute_path;
  uint64_t item_count = 0;
  uint64_t bytes = 0;

  static constexpr std::string_view record_name = "MemoryExportResult";
  static auto fields() {
    using records::field;
    using R = MemoryExportResult;
    return std::tuple{field("outputPath", &R::output_path), field("absolutePath", &R::absolute_path),
                      field("itemCount", &R::item_count), field("bytes", &R::bytes)};
  }
};

// A bare folder name, not a path: it has to be joined to a base folder before use.
inline constexpr std::string_view kMemoryExportsDir = "memory_exports";

// Whether a name stays directly inside the export folder (the empty name
// is the folder itself).
bool is_plain_export_name(std::string_view name);

// Two layers to test: the Result holds either an error text or an optional, and that optional may
// itself be none. Success alone therefore does not mean there is a view to read.
Result<std::optional<ResourceMetadataView>, std::string> get_resource_metadata(
    AppState& state, const std::string& workspace_id, const std::string& resource_id,
    const std::optional<std::vector<std::string>>& include_metadata_kinds);
// Failure comes back as text, here and in the commands below, so a caller can show it but has no
// error code to branch on.
Result<FindSimilarResult, std::string> find_similar_resources(AppState& state, const FindSimilarRequest& request);
Result<std::vector<MetaOperation>, std::string> memory_recall(AppState& state, const MemoryRecallRequest& request);
Result<MemoryForgetResult, std::string> memory_forget(AppState& state, const MemoryForgetRequest& request);
// Needs the app handle besides the state, whereas the look-up, recall and forget commands above
// manage with the state alone.
Result<MemoryExportResult, std::string> memory_export(shell::AppHandle& app, AppState& state,
                                                      const MemoryExportRequest& request);
// Whether an export of that name is already in the export folder (a new
// export of the name replaces it), so that a change can say so before it is
// made.
Result<bool, std::string> memory_export_exists(shell::AppHandle& app, const std::string& output_filename);

void register_metadata_commands(shell::Dispatcher& d);

}  // namespace kw::metadata
