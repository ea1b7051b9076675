// Reading an opened profile's index into the page cache of its connection,
// in the background.
//
// After an open the connection's cache is empty, and the first search over
// many matches read every page of its rows, their ids and summaries one
// read of the file each: two to four times the searches after it. The
// warm-up reads those tables and indexes once, in their own order, so the
// pages are in the cache when a person first searches.
//
// Invariants:
//  1. It never holds up what a person asked for: the AppState lock is held
//     a millisecond at a time, then left for at least as long (eight
//     times as long when a command held it), so a command waiting for it
//     takes it; each hold is one read of a stretch of rows, with no
//     transaction left open between holds.
//  2. It works on the connection it was started for and no other: a close,
//     a profile switch or an unload replaces that connection, and the next
//     hold finds it gone and stops. The program's ending stops it at its
//     next hold too, so quitting never waits for it.
//  3. It stops once three quarters of the cache are filled: on a profile
//     larger than the cache it reads what fits, not pages that would only
//     push each other out, and leaves room for what a person does meanwhile.
#pragma once

#include <cstddef>
#include <stop_token>

#include "index/app_state.h"
#include "shell/app_handle.h"
#include "sqlite/connection.h"

namespace kw::db {

struct WarmUpReport {
  size_t holds = 0;       // times the lock was taken for a stretch
  size_t rows_read = 0;
  bool finished = false;  // every table read, or the cache full
};

// Runs one warm-up of `target` on the calling thread; stops once `target`
// is no longer the connection in `db` or a stop is requested on `ending`.
WarmUpReport warm_index_cache(AppState& db, const sqlite::Connection* target, std::stop_token ending = {});

// Starts a warm-up of `target`, just installed in `db`, as a background
// task of the application.
void start_cache_warm_up(shell::AppHandle& app, AppState& db, const sqlite::Connection* target);

}  // namespace kw::db
