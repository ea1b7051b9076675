// A set of rowids the caller holds, tested inside a statement: walking an
// index in SQL and skipping the rows outside the set there costs far less
// than handing every row back to be tested.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>

namespace kw::sqlite {

// The set, bound to a statement with Statement::bind_pointer under
// kRowidSetType.
using RowidTest = std::function<bool(int64_t)>;
inline constexpr const char* kRowidSetType = "kw_rowid_set";

// Registers `in_rowid_set(set, rowid)`: 1 when the bound set holds the
// rowid, 0 when not or when no set is bound. Answers an SQLite result code.
int register_rowid_set(sqlite3* db);

}  // namespace kw::sqlite
