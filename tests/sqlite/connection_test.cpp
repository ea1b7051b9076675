/*
 * Drives the SQLite wrapper through real databases, some in memory and some on disk, and checks
 * what it reports back. Two helpers build a fresh database per call and hand over its connection,
 * so the tests share no rows. The pool tests pair a writer with readers borrowed from a pool on
 * the same file. In tests on disk the temporary folder is declared ahead of the connections, so
 * they are destroyed before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "sqlite/connection.h"
#include "sqlite/read_pool.h"
#include "support/temp_dir.h"

namespace kw::sqlite {
namespace {

// The helper returns a value, so its checks are EXPECTs: a failed ASSERT needs a function
// returning void.
std::unique_ptr<Connection> memory_db() {
  auto db = Connection::open(":memory:");
  EXPECT_TRUE(db.ok());
  auto r = (*db)->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  EXPECT_TRUE(r.ok());
  return std::move(db).value();
}

TEST(SqliteConnection, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  {
    // Nothing commits this transaction, so the end of the scope has to undo the insert.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->execute("INSERT INTO t (name) VALUES (?1)", {param("dropped")}).ok());
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->execute("INSERT INTO t (name) VALUES (?1)", {param("kept")}).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Had the first insert survived, the joined names would hold "dropped" as well as "kept".
  auto names = db->query_text("SELECT group_concat(name) FROM t");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->value_or(""), "kept");
}

TEST(SqliteConnection, CachedStatementsAreReusableWhileAnotherIsOpen) {
  auto db = memory_db();
  ASSERT_TRUE(db->execute("INSERT INTO t (name) VALUES ('a'), ('b')").ok());
  auto outer = db->prepare_cached("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(outer.ok());
  std::string seen;
  while (*outer->step()) {
    // The same text again while the first is mid-iteration gets its own statement.
    auto inner = db->query_int("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(inner.ok());
    seen += outer->get_text(0) + std::to_string(inner->value_or(-1));
  }
  // Two rows in id order, each followed by the count of 2. A count without a value would show as
  // -1.
  EXPECT_EQ(seen, "a2b2");
}

TEST(SqliteConnection, EngineErrorsCarryTheEngineMessage) {
  auto db = memory_db();
  // SQLite finds the missing table while compiling the statement and the duplicate key below while
  // running it, so the text has to come through from both stages.
  auto r = db->execute("SELECT * FROM missing_table");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no such table: missing_table");
  auto bad = db->execute("INSERT INTO t (id) VALUES (1), (1)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "UNIQUE constraint failed: t.id");
}

// Large commits leave their pages in the log for the checkpoint thread,
// which copies them back without another write; closing right after a
// commit loses nothing and leaves no log behind.
TEST(SqliteConnection, BackgroundCheckpointCopiesLargeCommitsBack) {
  // An in-memory database has no write-ahead log, so there is nothing to check in the background.
  EXPECT_FALSE(memory_db()->checkpoint_in_background());
  testing::TempDir dir;
  std::string path = (dir.path() / "log.sqlite").string();
  // An ASSERT that fails in here leaves the lambda, not the test that called it.
  auto large_commit = [](Connection& db) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                           "INSERT INTO t (x) SELECT randomblob(4000) FROM n").ok());
    ASSERT_TRUE(tx->commit().ok());
  };
  {
    auto db = Connection::open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)").ok());
    ASSERT_TRUE((*db)->checkpoint_in_background());
    large_commit(**db);
    // Waits up to 600 times 50 ms, 30 seconds, without writing. The bound of 6,000,000 bytes is
    // the blobs alone, so the main file reaches it once their pages have been copied out of the
    // log.
    for (int i = 0; i < 600 && std::filesystem::file_size(path) < 1500u * 4000u; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(std::filesystem::file_size(path), 1500u * 4000u);
    // The scope ends right after this commit, so closing has to cope with a log still full of
    // pages.
    large_commit(**db);
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  auto reopened = Connection::open(path);
  ASSERT_TRUE(reopened.ok());
  auto rows = (*reopened)->query_int("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows.ok());
  // Two commits of 1500 rows.
  EXPECT_EQ(rows->value_or(0), 3000);
}

// A file in WAL mode with one committed row, and its writer.
std::unique_ptr<Connection> wal_db(const std::filesystem::path& file, const char* row) {
  auto db = Connection::open(file.string());
  EXPECT_TRUE(db.ok());
  // WAL mode lets readers see the last committed state while a writer holds its lock.
  EXPECT_TRUE((*db)->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (name TEXT)").ok());
  EXPECT_TRUE((*db)->execute("INSERT INTO t (name) VALUES (?1)", {param(row)}).ok());
  return std::move(db).value();
}

std::optional<std::string> first_name(ReadPool& pool) {
  // A lease has three outcomes: an error, no reader because no file is followed, or a reader. It
  // is given back when this function returns.
  auto lease = pool.lease();
  EXPECT_TRUE(lease.ok() && lease->has_value());
  if (!lease.ok() || !lease->has_value()) return std::nullopt;
  return *(**lease).db().query_text("SELECT group_concat(name) FROM t");
}

TEST(SqliteReadPool, LendsReadersOfTheFileFollowedBesideAnOpenWrite) {
  testing::TempDir dir;
  auto writer = wal_db(dir.path() / "a.sqlite", "committed");
  auto other = wal_db(dir.path() / "b.sqlite", "other");
  ReadPool pool;
  auto none = pool.lease();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a pool that follows no file lends nothing";

  pool.follow(writer->file());
  // IMMEDIATE takes the write lock at once, and the row stays uncommitted until the COMMIT below.
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE; INSERT INTO t (name) VALUES ('pending')").ok());
  EXPECT_EQ(first_name(pool), "committed") << "a read beside the open write sees what was committed";
  {
    auto lease = pool.lease();
    ASSERT_TRUE(lease.ok() && lease->has_value());
    EXPECT_FALSE((**lease).db().execute("DELETE FROM t").ok()) << "a reader cannot write";
  }
  ASSERT_TRUE(writer->execute_batch("COMMIT").ok());
  EXPECT_EQ(first_name(pool), "committed,pending");

  // A lease taken before the pool moves reads on to its end; its
  // connection, given back, is not lent again (it would read "committed").
  auto before = pool.lease();
  ASSERT_TRUE(before.ok() && before->has_value());
  pool.follow(other->file());
  EXPECT_EQ(*(**before).db().query_text("SELECT name FROM t"), "committed");
  before->reset();
  EXPECT_EQ(first_name(pool), "other");

  pool.follow("");
  EXPECT_FALSE(pool.lease()->has_value());
}

TEST(SqliteReadPool, AMissingFileIsAnErrorAndStaysMissing) {
  testing::TempDir dir;
  ReadPool pool;
  pool.follow((dir.path() / "gone.sqlite").string());
  EXPECT_FALSE(pool.lease().ok());
  // Opening a missing file for writing could create it, so the failed lease must leave no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.sqlite"));
}

}  // namespace
}  // namespace kw::sqlite
