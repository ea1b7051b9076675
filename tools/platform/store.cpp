#include "store.h"

#include <ctime>

#include <fmt/format.h>

namespace kw::platform_server {

namespace {

// Index = version reached after the script; scripts are never edited once shipped.
constexpr const char* kMigrations[] = {
    "",
    R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  login_name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  phone TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL DEFAULT '',
  user_name TEXT NOT NULL,
  avatar TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  invite_code TEXT NOT NULL UNIQUE,
  token_balance INTEGER NOT NULL DEFAULT 0 CHECK (token_balance >= 0),
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);
CREATE TABLE user_sessions (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  access_hash TEXT NOT NULL UNIQUE,
  refresh_hash TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL DEFAULT '',
  access_expires INTEGER NOT NULL,
  refresh_expires INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE device_sessions (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL,
  platform TEXT NOT NULL DEFAULT '',
  app_version TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  account_id INTEGER REFERENCES accounts(id),
  access_hash TEXT NOT NULL UNIQUE,
  refresh_hash TEXT NOT NULL UNIQUE,
  access_expires INTEGER NOT NULL,
  refresh_expires INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE captchas (
  id TEXT PRIMARY KEY,
  answer_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE sms_codes (
  id INTEGER PRIMARY KEY,
  phone TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  failed_attempts INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0,
  used INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX sms_codes_phone ON sms_codes(phone, id);
CREATE TABLE ledger (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  delta INTEGER NOT NULL,
  balance_after INTEGER NOT NULL,
  source TEXT NOT NULL,
  remark TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX ledger_account ON ledger(account_id, id);
CREATE TABLE usage (
  id INTEGER PRIMARY KEY,
  account_id INTEGER,
  device_id TEXT NOT NULL,
  usage_date TEXT NOT NULL,
  model_id TEXT NOT NULL,
  scene TEXT NOT NULL,
  route TEXT NOT NULL,
  prompt_tokens INTEGER NOT NULL,
  completion_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL
);
CREATE INDEX usage_account ON usage(account_id, usage_date);
CREATE INDEX usage_device ON usage(device_id, usage_date);
CREATE TABLE orders (
  order_no TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  tier_id INTEGER NOT NULL,
  price_cents INTEGER NOT NULL,
  token_amount INTEGER NOT NULL,
  bonus_tokens INTEGER NOT NULL,
  pay_channel TEXT NOT NULL,
  pay_key_hash TEXT NOT NULL,
  pay_status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  paid_at INTEGER
);
CREATE TABLE vouchers (
  code_hash TEXT PRIMARY KEY,
  tokens INTEGER NOT NULL CHECK (tokens > 0),
  redeemed_by INTEGER REFERENCES accounts(id),
  redeemed_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE install_reports (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  device_id TEXT, platform TEXT, from_ver TEXT, to_ver TEXT, result TEXT NOT NULL,
  error_msg TEXT, error_code TEXT, installer_log TEXT, wrapper_log TEXT, app_version TEXT
);
CREATE TABLE error_reports (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  device_id TEXT, app_version TEXT, platform TEXT, category TEXT NOT NULL, error_code TEXT,
  message TEXT NOT NULL, stack TEXT, context_json TEXT, occurred_at TEXT, llm_analysis TEXT
);
)sql",
    R"sql(
CREATE TABLE sign_in_failures (
  id INTEGER PRIMARY KEY,
  counter TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sign_in_failures_counter ON sign_in_failures(counter);
CREATE INDEX sign_in_failures_expiry ON sign_in_failures(expires_at);
)sql",
    // The sign-in a device session was made under, so that signing out ends
    // it on every server that shares this file. No reference: expired
    // sign-ins are deleted while their device sessions stay.
    R"sql(
ALTER TABLE device_sessions ADD COLUMN user_session_id INTEGER;
CREATE INDEX device_sessions_user_session ON device_sessions(user_session_id);
)sql",
};

std::string describe(const sqlite::Error& e) { return fmt::format("{} (SQLite {})", e.message, e.code); }

// Brings the file from its stored version to the latest, one transaction per script, so a failure
// keeps the steps already committed and the next open resumes there. A new file reads version 0
// and runs scripts 1 to 3; a file at version 2 runs only script 3.
Result<void, std::string> migrate(sqlite::Connection& db) {
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return err(describe(version.error()));
  int64_t current = version->value_or(0);
  constexpr int64_t latest = std::size(kMigrations) - 1;
  // Ties the script list to the constant in the header: four entries, with the empty one at index
  // 0, give 3. Adding a script without raising the constant does not compile.
  static_assert(latest == kSchemaVersion);
  if (current > latest) {
    return err(fmt::format("数据文件版本 {} 高于本程序支持的 {}，请使用更新的 kestrelwin-platform", current, latest));
  }
  for (int64_t v = current + 1; v <= latest; ++v) {
    auto tx = sqlite::Transaction::begin(db, true);
    if (!tx) return err(describe(tx.error()));
    // Another server starting on the same data folder may have got here first.
    auto reached = db.query_int("PRAGMA user_version");
    if (!reached) return err(describe(reached.error()));
    // Running a script a second time would fail, since the tables or the column it adds already
    // exist. Going on with the loop still applies later scripts the other server has not reached.
    if (reached->value_or(0) >= v) continue;
    if (auto done = db.execute_batch(kMigrations[v]); !done) return err(describe(done.error()));
    if (auto done = db.execute_batch(fmt::format("PRAGMA user_version = {}", v)); !done) {
      return err(describe(done.error()));
    }
    if (auto done = tx->commit(); !done) return err(describe(done.error()));
  }
  return {};
}

std::string format_local(int64_t seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fills a local struct instead of the shared one behind localtime, so threads can format times
  // at once.
  localtime_r(&t, &tm);
  // The longest pattern used here gives 19 characters plus the terminator. A pattern that
  // overflows the buffer would leave its contents undefined, so enlarge it along with any longer
  // format.
  char out[32];
  std::strftime(out, sizeof out, pattern, &tm);
  return out;
}

}  // namespace

Result<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& file) {
  auto db = sqlite::Connection::open(file.string());
  if (!db) return err(describe(db.error()));
  if (auto done = (*db)->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                       "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
      !done) {
    return err(describe(done.error()));
  }
  if (auto done = migrate(**db); !done) return err(done.error());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Store>(new Store(std::move(*db), file));
}

Result<sqlite::ReadPool::Lease, std::string> Store::read() {
  auto lease = readers_.lease();
  if (!lease) return err(describe(lease.error()));
  return std::move(**lease);
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }
std::string local_stamp(int64_t seconds) { return format_local(seconds, "%Y-%m-%d %H:%M:%S"); }
std::string local_day(int64_t seconds) { return format_local(seconds, "%Y-%m-%d"); }

// Reads the balance, then writes the new balance and the ledger row, without a transaction of its
// own. The caller's transaction must cover the read too, or another writer could change the
// balance in between. After an error the caller must not commit, because the balance may already
// be updated without its ledger row.
Result<LedgerOutcome, std::string> apply_ledger_in(sqlite::Connection& db, int64_t account_id, int64_t delta,
                                                   const std::string& source, const std::string& remark, bool clamp) {
  auto balance = db.query_int("SELECT token_balance FROM accounts WHERE id = ?1", {account_id});
  if (!balance) return err(describe(balance.error()));
  // An absent row means there is no such account, which is different from a balance of 0.
  if (!*balance) return err(std::string("账户不存在"));
  int64_t current = **balance;
  // With a balance of 300, a delta of -500 is refused before anything is written, or with clamp
  // becomes -300 and leaves 0. A debit equal to the balance passes unchanged. Clamping at a
  // balance of 0 still writes a ledger row, with delta 0.
  if (delta < 0 && -delta > current) {
    if (!clamp) return err(std::string("余额不足"));
    delta = -current;
  }
  LedgerOutcome out{delta, current + delta};
  if (auto done = db.execute("UPDATE accounts SET token_balance = ?1 WHERE id = ?2", {out.balance, account_id}); !done) {
    return err(describe(done.error()));
  }
  if (auto done = db.execute(
          "INSERT INTO ledger(account_id, delta, balance_after, source, remark, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {account_id, delta, out.balance, source, remark, now_seconds()});
      !done) {
    return err(describe(done.error()));
  }
  return out;
}

// Commits only after both writes succeeded. SQLite does not nest BEGIN, so code already inside a
// transaction must call apply_ledger_in instead.
Result<LedgerOutcome, std::string> apply_ledger(sqlite::Connection& db, int64_t account_id, int64_t delta,
                                                const std::string& source, const std::string& remark, bool clamp) {
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(describe(tx.error()));
  auto out = apply_ledger_in(db, account_id, delta, source, remark, clamp);
  if (!out) return out;
  if (auto done = tx->commit(); !done) return err(describe(done.error()));
  return out;
}

}  // namespace kw::platform_server
