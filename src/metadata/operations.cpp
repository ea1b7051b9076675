/*
 * Translates the metadata enums to and from the texts kept in the database, words the look-up
 * errors, and writes operation log entries. Each pair of text and parse functions draws on one
 * source, a table or a switch, so the two directions agree. Parsing an unknown text gives nothing,
 * and the caller decides what that means.
 */
#include "metadata/operations.h"

#include <array>
#include <utility>

#include "common/time.h"

namespace kw::metadata {

namespace {

// Serves both directions. A new enumerator needs an entry here and a larger array size; without
// one, metadata_kind_text would answer "full" for it. These texts are stored in rows, so changing
// one makes existing rows fail the check in sqlite.cpp's read_record.
constexpr std::array<std::pair<MetadataKind, std::string_view>, 8> kKindTexts{{
    {MetadataKind::Full, "full"},
    {MetadataKind::Subjects, "subjects"},
    {MetadataKind::KeyPhrases, "key_phrases"},
    {MetadataKind::Ocr, "ocr"},
    {MetadataKind::Entities, "entities"},
    {MetadataKind::EntitiesParty, "entities.party"},
    {MetadataKind::EntitiesAmount, "entities.amount"},
    {MetadataKind::EntitiesDate, "entities.date"},
}};

constexpr std::array<std::pair<MetadataDomain, std::string_view>, 3> kDomainTexts{{
    {MetadataDomain::User, "user"},
    {MetadataDomain::AiOrganize, "ai-organize"},
    {MetadataDomain::AiSummary, "ai-summary"},
}};

}  // namespace

std::string_view meta_operation_kind_text(MetaOperationKind kind) {
  switch (kind) {
    case MetaOperationKind::PutMetadata: return "put_metadata";
    case MetaOperationKind::Filter: return "filter";
    case MetaOperationKind::FindSimilar: return "find_similar";
    case MetaOperationKind::HygieneDelete: return "hygiene_delete";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "filter";
}

std::optional<MetaOperationKind> parse_meta_operation_kind(std::string_view text) {
  // Tries each kind against its own text, so the strings live only in the switch above. A new
  // enumerator must be added to this list too, or its text would not parse.
  for (auto kind : {MetaOperationKind::PutMetadata, MetaOperationKind::Filter, MetaOperationKind::FindSimilar,
                    MetaOperationKind::HygieneDelete}) {
    if (meta_operation_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view metadata_kind_text(MetadataKind kind) {
  for (const auto& [k, text] : kKindTexts) {
    if (k == kind) return text;
  }
  return "full";
}

std::optional<MetadataKind> parse_metadata_kind(std::string_view text) {
  // The whole text must match: "entities" does not find "entities.party", and "Full" finds
  // nothing.
  for (const auto& [k, t] : kKindTexts) {
    if (t == text) return k;
  }
  return std::nullopt;
}

std::string_view metadata_domain_text(MetadataDomain domain) {
  for (const auto& [d, text] : kDomainTexts) {
    if (d == domain) return text;
  }
  return "ai-organize";
}

std::optional<MetadataDomain> parse_metadata_domain(std::string_view text) {
  for (const auto& [d, t] : kDomainTexts) {
    if (t == text) return d;
  }
  return std::nullopt;
}

std::string MetadataError::display() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite error: " + detail;
    case Kind::PolicyRejected: return "policy rejected: " + detail;
    case Kind::InvalidMetadataKind: return "invalid metadata_kind: " + detail;
    case Kind::InvalidDomain: return "invalid domain: " + detail;
  }
  return detail;
}

// The time is taken here as the row is written, and list_meta_operations later filters and sorts
// by that text. The result of the insert is deliberately discarded.
void log_meta_operation(sqlite::Connection& db, std::string_view workspace_id,
                        const std::optional<std::string>& resource_id, MetaOperationKind kind,
                        const std::optional<std::string>& payload_summary) {
  // The caller's look-up has already succeeded; a lost log line must not undo that.
  (void)db.execute(
      "INSERT INTO meta_operations (workspace_id, resource_id, operation_kind, payload_summary, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {sqlite::param(workspace_id), sqlite::param(resource_id), sqlite::param(meta_operation_kind_text(kind)),
       sqlite::param(payload_summary), sqlite::param(now_rfc3339())});
}

}  // namespace kw::metadata
