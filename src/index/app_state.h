// The managed state that holds the one index connection of the program:
// the active profile's index, or an in-memory one while none is loaded.
// Every command that writes the index holds this lock for the whole of its
// database work; the connection inside is replaced, never removed. A
// command that only reads may instead take a connection of its own from
// `reads`, which follows the file of the connection in `db`: whoever
// replaces that connection points `reads` at the new one's file first,
// under the same lock (db::replace_connection, profiles' install).
#pragma once

#include <memory>

#include "common/guarded.h"
#include "sqlite/connection.h"
#include "sqlite/read_pool.h"

namespace kw {

struct AppState {
  Guarded<std::unique_ptr<sqlite::Connection>> db;
  // Declared after `db`: its connections close before the writer's.
  sqlite::ReadPool reads;
};

}  // namespace kw
