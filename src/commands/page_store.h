// The page's store: `page_store_open`, `page_store_read`, `page_store_list`,
// `page_store_write` and `page_store_carried_over`, over the data folder's
// page store (shell/page_store.h). Like every command in serve mode, they
// answer only a call that carries the run's token.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/page_store.h"

namespace kw::commands {

// What a page reads before its first render: every setting, and whether it
// should carry over what an earlier version kept in its browser storage, and
// which host's page it is ("window" or "serve").
struct PageStoreOpening {
  std::vector<shell::PageEntry> settings;
  bool carry_over = false;
  std::string host;
  static constexpr std::string_view record_name = "PageStoreOpening";
  static auto fields() {
    using records::field;
    return std::tuple{field("settings", &PageStoreOpening::settings),
                      field("carryOver", &PageStoreOpening::carry_over), field("host", &PageStoreOpening::host)};
  }
};

struct PageWriteOutcome {
  bool written = false;
  static constexpr std::string_view record_name = "PageWriteOutcome";
  static auto fields() {
    using records::field;
    return std::tuple{field("written", &PageWriteOutcome::written)};
  }
};

Result<PageStoreOpening, std::string> page_store_open(shell::AppHandle& app);
Result<std::vector<shell::PageEntry>, std::string> page_store_read(shell::AppHandle& app, const std::string& area,
                                                                   const std::vector<std::string>& keys);
Result<std::vector<shell::PageEntry>, std::string> page_store_list(shell::AppHandle& app, const std::string& area,
                                                                   const std::string& prefix);
Result<PageWriteOutcome, std::string> page_store_write(shell::AppHandle& app, const std::string& area,
                                                       const shell::PageWrite& write);
// Records that the page carried the earlier storage over, so it is never
// offered again (and the kept serve port is given up).
Status page_store_carried_over(shell::AppHandle& app);

void register_page_store_commands(shell::Dispatcher& d);

}  // namespace kw::commands
