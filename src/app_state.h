// The managed state that holds the one index connection of the program:
// the active profile's index, or an in-memory one while none is loaded.
// Every command that touches the index holds this lock for the whole of its
// database work; the connection inside is replaced, never removed.
#pragma once

#include <memory>

#include "common/guarded.h"
#include "sqlite/connection.h"

namespace kw {

struct AppState {
  Guarded<std::unique_ptr<sqlite::Connection>> db;
};

}  // namespace kw
