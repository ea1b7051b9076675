/*
 * Keeps the lockout count as rows with an expiry time. Taking an attempt purges, counts and
 * inserts in one transaction, and the row id it returns is the handle for giving that one attempt
 * back. Each function holds the store's non-recursive lock for its whole body, so a caller must
 * not already hold it.
 */
#include "sign_in_failures.h"

#include "common/log.h"

namespace kw::platform_server {

namespace {

constexpr const char* kLogTarget = "kestrelwin_platform::account";

}  // namespace

ApiResult<std::optional<int64_t>> take_attempt(Store& store, const std::string& counter, const LockoutRule& rule) {
  auto [lock, db] = store.lock();
  int64_t now = now_seconds();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  if (auto done = db.execute("DELETE FROM sign_in_failures WHERE expires_at <= ?1", {now}); !done) {
    return err(internal_error(done.error()));
  }
  auto count = db.query_int("SELECT count(*) FROM sign_in_failures WHERE counter = ?1", {counter});
  if (!count) return err(internal_error(count.error()));
  // The empty result means locked rather than failed. No row is added, so refused tries do not
  // lengthen the lockout. With a limit of 5, the fifth attempt finds 4 rows and passes, the sixth
  // finds 5.
  if (count->value_or(0) >= static_cast<int64_t>(rule.limit)) return std::optional<int64_t>();
  if (auto done = db.execute("INSERT INTO sign_in_failures(counter, expires_at) VALUES (?1, ?2)",
                             {counter, now + rule.window.count()});
      !done) {
    return err(internal_error(done.error()));
  }
  int64_t id = db.last_insert_rowid();
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  return std::optional<int64_t>(id);
}

void give_back_attempt(Store& store, int64_t attempt) {
  auto [lock, db] = store.lock();
  if (auto done = db.execute("DELETE FROM sign_in_failures WHERE id = ?1", {attempt}); !done) {
    log::error(kLogTarget, "give back a sign-in attempt: {}", done.error().message);
  }
}

void clear_attempts(Store& store, const std::string& counter) {
  auto [lock, db] = store.lock();
  if (auto done = db.execute("DELETE FROM sign_in_failures WHERE counter = ?1", {counter}); !done) {
    log::error(kLogTarget, "clear sign-in attempts: {}", done.error().message);
  }
}

}  // namespace kw::platform_server
