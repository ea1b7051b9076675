/*
 * Answers a page's calls to read, list and write the entries kept in the data folder. Those calls
 * go through page_store, which opens the store on first use and leaves it with the app for later
 * ones. The opening call also tells the page whether to carry earlier browser storage over, and
 * page_store_carried_over ends that offer, by a mark in the store or by giving up the kept port.
 * The commands share one order key, which opening on first use depends on.
 */
#include "commands/page_store.h"

#include <sys/statvfs.h>

#include "commands/profile_guard.h"
#include "platform/data_dir.h"
#include "shell/serve_port.h"
#include "store/space_reserve.h"

namespace kw::commands {
namespace {

constexpr std::string_view kOrder = "page-store";
constexpr std::string_view kSettingsArea = "settings";
constexpr std::string_view kWindowSource = "window";
constexpr std::string_view kDraftsArea = "drafts";
// What a draft refused by a full disk takes of the reserve per try.
constexpr uint64_t kDraftLoanBytes = uint64_t{1} << 20;

// One store for the run, opened at the first call, in the data root made private first.
Result<shell::PageStore*, std::string> page_store(shell::AppHandle& app) {
  if (auto* store = app.try_state<shell::PageStore>()) return store;
  auto root = app.data_root();
  if (!root) return err(root.error());
  if (auto made = platform::make_private_folder(*root); !made) {
    return err("page store: " + root->string() + ": " + made.error());
  }
  auto opened = shell::PageStore::open(*root / shell::kPageStoreFile);
  if (!opened) return err(opened.error());
  // Calls of the store are ordered, so no other call opens it meanwhile.
  app.manage(std::move(*opened));
  // Looked up again because the opened store has been moved into the app: callers get a pointer to
  // the app's own one and must not free it.
  return app.try_state<shell::PageStore>();
}

// Whether this run's page may carry an earlier version's browser storage over.
Result<bool, std::string> carry_over_due(shell::AppHandle& app, shell::PageStore& store) {
  const auto* carry = app.try_state<shell::BrowserCarryOver>();
  if (!carry) return false;
  // A window's page stays due until the store holds the mark that page_store_carried_over sets.
  if (carry->from == shell::BrowserCarryOver::From::window) {
    auto carried = store.carried(kWindowSource);
    if (!carried) return err(carried.error());
    return !*carried;
  }
  auto root = app.data_root();
  // A served page is due only while the kept port still equals the carry-over's. With no data root
  // the answer is no, not an error, so the page can still open.
  return root && shell::kept_serve_port(*root) == carry->port;
}

// Below this much room SQLite cannot open its logs: the failure says the disk is full, whatever the engine called it.
constexpr uint64_t kFullDiskBytes = uint64_t{1} << 20;

// Adds the disk's state to a failure and otherwise hands the text back as it came, also when the
// room cannot be measured. With 4096-byte blocks, 200 free ones make 819200 bytes, below the
// limit, so the prefix is added; 256 make exactly 1048576 and the text stays as it is. The cast
// comes before the product so that it is worked out in 64 bits.
std::string with_full_disk_named(shell::AppHandle& app, std::string failure) {
  auto root = app.data_root();
  struct statvfs disk {};
  if (!root || ::statvfs(root->c_str(), &disk) != 0) return failure;
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize >= kFullDiskBytes) return failure;
  return "the data folder's disk is full: " + failure;
}

}  // namespace

Result<PageStoreOpening, std::string> page_store_open(shell::AppHandle& app) {
  auto store = page_store(app);
  if (!store) return err(with_full_disk_named(app, store.error()));
  // The empty prefix asks for the whole settings area, so the page needs no second call for them.
  auto settings = (*store)->list(kSettingsArea, "");
  if (!settings) return err(with_full_disk_named(app, settings.error()));
  auto due = carry_over_due(app, **store);
  if (!due) return err(due.error());
  const auto* host = app.try_state<shell::PageHost>();
  // A page with no registered host is reported as "serve", the same as one whose host is of
  // another kind.
  const bool window = host && host->kind == shell::PageHost::Kind::window;
  return PageStoreOpening{std::move(*settings), *due, window ? "window" : "serve"};
}

Result<std::vector<shell::PageEntry>, std::string> page_store_read(shell::AppHandle& app, const std::string& area,
                                                                   const std::vector<std::string>& keys) {
  auto store = page_store(app);
  if (!store) return err(store.error());
  return (*store)->read(area, keys);
}

Result<std::vector<shell::PageEntry>, std::string> page_store_list(shell::AppHandle& app, const std::string& area,
                                                                   const std::string& prefix) {
  auto store = page_store(app);
  if (!store) return err(store.error());
  return (*store)->list(area, prefix);
}

Result<PageWriteOutcome, std::string> page_store_write(shell::AppHandle& app, const std::string& area,
                                                       const shell::PageWrite& write) {
  auto store = page_store(app);
  if (!store) return err(store.error());
  auto written = (*store)->write(area, write);
  // Unsaved text has nowhere else to go: a full disk gives it a share of
  // the profile's reserve (store/space_reserve.h), a piece at a time, and
  // takes back what the write left.
  uint64_t lent = 0;
  // The test is on the Result, not on the bool inside it: a write that answers false has not
  // failed and is not tried again. Another area, another kind of error, no profile folder or
  // nothing more to lend ends the tries. Two loans of 1 MiB each, for example, leave lent at
  // 2097152.
  while (!written && area == kDraftsArea && store::is_disk_full_text(written.error())) {
    auto profile = require_profile_dir(app);
    uint64_t freed = profile ? store::lend_space_reserve(*profile, kDraftLoanBytes) : 0;
    if (freed == 0) break;
    lent += freed;
    written = (*store)->write(area, write);
  }
  // Reached after a failed write as well as a successful one, so the give-back does not depend on
  // the draft having been stored. The sum of the loans goes back in one call.
  if (lent > 0) {
    if (auto profile = require_profile_dir(app)) store::take_back_space_reserve(*profile, lent);
  }
  if (!written) return err(written.error());
  return PageWriteOutcome{*written};
}

Status page_store_carried_over(shell::AppHandle& app) {
  const auto* carry = app.try_state<shell::BrowserCarryOver>();
  if (!carry) return {};
  if (carry->from == shell::BrowserCarryOver::From::window) {
    auto store = page_store(app);
    if (!store) return err(store.error());
    return (*store)->mark_carried(kWindowSource);
  }
  auto root = app.data_root();
  if (!root) return err(root.error());
  // With the kept port forgotten, carry_over_due no longer finds it equal to the carry-over's,
  // which is what stops the offer in serve mode.
  if (auto failed = shell::forget_serve_port(*root, carry->port)) {
    return err("page store: the kept serve port could not be given up: " + failed.message());
  }
  return {};
}

void register_page_store_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  // A command that uses the store has to be added through this helper: page_store first looks for
  // the store and then opens it, and two calls doing that side by side could both open it.
  auto ordered = [&d](shell::Binding b) { d.add(shell::in_order(kOrder, std::move(b))); };
  ordered(shell::command("page_store_open", Mode::Async, page_store_open, app()));
  ordered(shell::command("page_store_read", Mode::Async, page_store_read, app(), arg<std::string>("area"),
                         arg<std::vector<std::string>>("keys")));
  ordered(shell::command("page_store_list", Mode::Async, page_store_list, app(), arg<std::string>("area"),
                         arg<std::string>("prefix")));
  ordered(shell::command(
      "page_store_write", Mode::Async,
      [](shell::AppHandle& a, const std::string& area, std::vector<shell::PagePut> puts,
         std::optional<std::vector<std::string>> removes, std::optional<std::vector<shell::PageExpect>> expect) {
        // A call that leaves out removes or expect is treated as one that sent empty lists.
        return page_store_write(
            a, area, shell::PageWrite{std::move(puts), removes.value_or(std::vector<std::string>{}),
                                    expect.value_or(std::vector<shell::PageExpect>{})});
      },
      app(), arg<std::string>("area"), arg<std::vector<shell::PagePut>>("puts"),
      arg<std::optional<std::vector<std::string>>>("removes"),
      arg<std::optional<std::vector<shell::PageExpect>>>("expect")));
  ordered(shell::command("page_store_carried_over", Mode::Async, page_store_carried_over, app()));
}

}  // namespace kw::commands
