/*
 * Turns a mutation error's kind and payload into its display and debug strings, both drawn from
 * one table so the two forms stay in step.
 */
#include "store/mutation_error.h"

#include "json/writer.h"

namespace kw::store {

namespace {

struct Names {
  const char* prefix;
  const char* variant;
};

Names names_of(MutationError::Kind k) {
  using K = MutationError::Kind;
  switch (k) {
    case K::Sqlite: return {"sqlite: ", "Sqlite"};
    case K::Io: return {"io: ", "Io"};
    case K::Json: return {"json: ", "Json"};
    case K::WorkspaceNotFound: return {"workspace not found: ", "WorkspaceNotFound"};
    case K::ParentNotFound: return {"parent resource not found: ", "ParentNotFound"};
    case K::ParentNotFolder: return {"parent must be a folder, got kind=", "ParentNotFolder"};
    case K::ResourceNotFound: return {"resource not found: ", "ResourceNotFound"};
    case K::Validation: return {"validation: ", "Validation"};
  }
  // Reached only by a value outside the enumerators; empty strings rather than null, since both
  // callers build a std::string from them.
  return {"", ""};
}

}  // namespace

// ParentNotFolder with detail "file" gives "parent must be a folder, got kind=file".
std::string MutationError::text() const { return names_of(kind).prefix + detail; }

std::string MutationError::debug_text() const {
  return std::string(names_of(kind).variant) + "(" + json::debug_quote(detail) + ")";
}

}  // namespace kw::store
