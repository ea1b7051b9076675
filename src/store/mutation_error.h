// The error of the workspace and resource mutations. Its display text is a
// fixed prefix per kind followed by the payload; the command bodies answer
// with that text alone.
#pragma once

#include <string>
#include <system_error>

#include "common/result.h"
#include "sqlite/connection.h"

namespace kw::store {

struct MutationError {
  enum class Kind { Sqlite, Io, Json, WorkspaceNotFound, ParentNotFound, ParentNotFolder, ResourceNotFound, Validation };

  Kind kind = Kind::Io;
  std::string detail;

  static MutationError sqlite(const sqlite::Error& e) { return {Kind::Sqlite, e.message}; }
  static MutationError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static MutationError io_text(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static MutationError workspace_not_found(std::string id) { return {Kind::WorkspaceNotFound, std::move(id)}; }
  static MutationError parent_not_found(std::string id) { return {Kind::ParentNotFound, std::move(id)}; }
  static MutationError parent_not_folder(std::string kind) { return {Kind::ParentNotFolder, std::move(kind)}; }
  static MutationError validation(std::string message) { return {Kind::Validation, std::move(message)}; }

  // "sqlite: ...", "parent resource not found: ..." and so on.
  std::string text() const;
  // The variant name with the payload quoted: ParentNotFound("x").
  std::string debug_text() const;
};

template <class T>
using MutResult = Result<T, MutationError>;

// The message SQLite's row readers give for a missing row.
inline sqlite::Error no_rows_error() { return sqlite::Error{0, "Query returned no rows"}; }

}  // namespace kw::store
