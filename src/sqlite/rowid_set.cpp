/*
 * Lets SQL call a C++ predicate through a pointer argument.
 */
#include "sqlite/rowid_set.h"

namespace kw::sqlite {

namespace {

void in_rowid_set(sqlite3_context* out, int, sqlite3_value** args) {
  // Null unless the argument was bound under this same type name, so ordinary SQL values answer 0.
  const auto* test = static_cast<const RowidTest*>(sqlite3_value_pointer(args[0], kRowidSetType));
  sqlite3_result_int(out, test && (*test)(sqlite3_value_int64(args[1])) ? 1 : 0);
}

}  // namespace

int register_rowid_set(sqlite3* db) {
  return sqlite3_create_function_v2(db, "in_rowid_set", 2, SQLITE_UTF8, nullptr, in_rowid_set, nullptr, nullptr,
                                    nullptr);
}

}  // namespace kw::sqlite
