// The vocabulary of resource metadata and the one writer of its operation
// log (`meta_operations`).
//
// Invariants:
//  1. `meta_operations` is append-only; log_meta_operation is its only writer.
//  2. Writing a log entry never fails its caller: a failed insert is dropped.
//  3. Kind and domain texts are matched byte for byte; anything else is not a
//     kind (or domain).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::metadata {

enum class MetaOperationKind { PutMetadata, Filter, FindSimilar, HygieneDelete };

std::string_view meta_operation_kind_text(MetaOperationKind kind);
// The stored text of one kind, compared byte for byte.
std::optional<MetaOperationKind> parse_meta_operation_kind(std::string_view text);

// One row of `meta_operations` as it is read back.
struct MetaOperation {
  int64_t id = 0;
  std::string workspace_id;
  std::optional<std::string> resource_id;
  std::string operation_kind;
  std::optional<std::string> payload_summary;
  std::string created_at;

  static constexpr std::string_view record_name = "MetaOperation";
  static auto fields() {
    using records::field;
    return std::tuple{field("id", &MetaOperation::id),
                      field("workspaceId", &MetaOperation::workspace_id),
                      field("resourceId", &MetaOperation::resource_id),
                      field("operationKind", &MetaOperation::operation_kind),
                      field("payloadSummary", &MetaOperation::payload_summary),
                      field("createdAt", &MetaOperation::created_at)};
  }
};

enum class MetadataKind { Full, Subjects, KeyPhrases, Ocr, Entities, EntitiesParty, EntitiesAmount, EntitiesDate };

std::string_view metadata_kind_text(MetadataKind kind);
std::optional<MetadataKind> parse_metadata_kind(std::string_view text);

enum class MetadataDomain { User, AiOrganize, AiSummary };

std::string_view metadata_domain_text(MetadataDomain domain);
std::optional<MetadataDomain> parse_metadata_domain(std::string_view text);

// One row of `resource_metadata`; kind and domain are kept as their texts,
// which the readers have checked.
struct MetadataRecord {
  std::string resource_id;
  std::string metadata_kind;
  float importance = 0.5f;
  std::string domain;
  std::string content_json;
  std::optional<std::string> model_id;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view record_name = "MetadataRecord";
  static auto fields() {
    using records::field;
    return std::tuple{field("resourceId", &MetadataRecord::resource_id),
                      field("metadataKind", &MetadataRecord::metadata_kind),
                      field("importance", &MetadataRecord::importance),
                      field("domain", &MetadataRecord::domain),
                      field("contentJson", &MetadataRecord::content_json),
                      field("modelId", &MetadataRecord::model_id),
                      field("createdAt", &MetadataRecord::created_at),
                      field("updatedAt", &MetadataRecord::updated_at)};
  }
};

// The error of the metadata look-ups.
struct MetadataError {
  enum class Kind { Sqlite, PolicyRejected, InvalidMetadataKind, InvalidDomain };
  Kind kind = Kind::Sqlite;
  std::string detail;

  static MetadataError sqlite(const sqlite::Error& e) { return {Kind::Sqlite, e.message}; }
  std::string display() const;
};

// Appends one entry in autocommit mode on the caller's (locked) connection.
void log_meta_operation(sqlite::Connection& db, std::string_view workspace_id,
                        const std::optional<std::string>& resource_id, MetaOperationKind kind,
                        const std::optional<std::string>& payload_summary);

}  // namespace kw::metadata
