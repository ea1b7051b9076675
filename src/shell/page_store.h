// What the page keeps between runs: its settings, sessions, conversations
// and editor drafts, in the data folder instead of the browser's storage.
//
// A page served by `--serve` lives at `http://127.0.0.1:<port>`, an origin
// that any program may serve at while this one is stopped; whatever the
// browser keeps for it is readable and writable by that program. So the
// program keeps it, and the page reaches it only through commands, which in
// serve mode carry the run's token. The window's page uses the same store.
//
// Invariants:
//  1. One SQLite file, `page-store.sqlite` in the data root, mode 0600 (its
//     folder 0700). Every write is one transaction: whole or nothing.
//  2. Values live in one of a few areas (kPageAreas), each a map from key
//     to text. Keys and values are bounded, and so is the whole store;
//     a write past a bound is refused with a message and changes nothing.
//  3. The bounds are checked against each area's total, kept in the store
//     by every write, so that a write, and an open, cost what the rows they
//     touch cost, not the store's size. The settings, read whole when the
//     page starts, have a bound of their own (kMaxPageSettingsBytes), so a
//     start costs about the same whatever the other areas hold.
//  4. Every value written gets a revision never given before (a removed
//     and written-again key included), so that a write made on what a read
//     answered can ask that nothing changed in between (`expect`).
//
// Thread-safety: every member takes mutex_; other processes on the same
// data folder are kept apart by SQLite's own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "records/record.h"

namespace kw::sqlite {
class Connection;
}

namespace kw::shell {

inline constexpr const char* kPageStoreFile = "page-store.sqlite";

// "settings": what web storage held (read whole when the page starts);
// "conversations": the AI conversations; "drafts": unsaved editor text.
inline constexpr std::string_view kPageAreas[] = {"settings", "conversations", "drafts"};

inline constexpr size_t kMaxPageKeyBytes = 1024;
inline constexpr size_t kMaxPageValueBytes = 64 * 1024 * 1024;
inline constexpr int64_t kMaxPageStoreBytes = int64_t{512} * 1024 * 1024;
// About what a browser's web storage held for a page.
inline constexpr int64_t kMaxPageSettingsBytes = int64_t{8} * 1024 * 1024;

// A key's value and revision; no content and revision 0 when there is none.
struct PageEntry {
  std::string key;
  std::optional<std::string> content;
  int64_t revision = 0;
  static constexpr std::string_view record_name = "PageEntry";
  static auto fields() {
    using records::field;
    return std::tuple{field("key", &PageEntry::key), field("content", &PageEntry::content).omit_none(),
                      field("revision", &PageEntry::revision)};
  }
};

struct PagePut {
  std::string key;
  std::string content;
  static constexpr std::string_view record_name = "PagePut";
  static auto fields() {
    using records::field;
    return std::tuple{field("key", &PagePut::key), field("content", &PagePut::content)};
  }
};

// The revision a key must still have for a write to go ahead (0: no value).
struct PageExpect {
  std::string key;
  int64_t revision = 0;
  static constexpr std::string_view record_name = "PageExpect";
  static auto fields() {
    using records::field;
    return std::tuple{field("key", &PageExpect::key), field("revision", &PageExpect::revision)};
  }
};

struct PageWrite {
  std::vector<PagePut> puts;
  std::vector<std::string> removes;
  std::vector<PageExpect> expect;
};

class PageStore {
 public:
  static Result<std::unique_ptr<PageStore>, std::string> open(const std::filesystem::path& file,
                                                              int64_t max_bytes = kMaxPageStoreBytes);
  ~PageStore();

  // The entries of `keys`, in their order.
  Result<std::vector<PageEntry>, std::string> read(std::string_view area, const std::vector<std::string>& keys);
  // Every entry whose key begins with `prefix`, ordered by key.
  Result<std::vector<PageEntry>, std::string> list(std::string_view area, std::string_view prefix);
  // False, and nothing written, when an expected revision no longer holds.
  Result<bool, std::string> write(std::string_view area, const PageWrite& write);

  // Whether what a source (a host's browser storage) held was carried over.
  Result<bool, std::string> carried(std::string_view source);
  Status mark_carried(std::string_view source);

 private:
  PageStore(std::unique_ptr<sqlite::Connection> db, int64_t max_bytes);

  std::mutex mutex_;
  int64_t max_bytes_;
  std::unique_ptr<sqlite::Connection> db_;
};

// Where what an earlier version kept in the browser waits for this run's
// page to carry it into the store, if anywhere: the window's own storage,
// or the storage of the serve address whose port the data folder kept
// (`serve-port`), when this run serves at that port again.
struct BrowserCarryOver {
  enum class From { window, serve_port };
  From from;
  int port = 0;  // the serve port, for From::serve_port
};

// Which host's page the store serves: a sign-in belongs to the program
// that made it, so the window's page and a served page keep theirs apart.
struct PageHost {
  enum class Kind { window, served };
  Kind kind = Kind::served;
};

}  // namespace kw::shell
