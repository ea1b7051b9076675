// The headless host: JSON lines in, answers and events out.
//
//   in:  {"id":1,"cmd":"create_workspace","args":{...}}
//   out: {"id":1,"ok":<result>} | {"id":1,"err":"<text>"} | {"event":"<name>","payload":<json>}
//
// Diagnostics go to standard error only. At the end of input the host waits
// for answers still being worked on, then returns so the exit path runs.
#pragma once

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::shell {

// Serialises whole lines written from several threads.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream& out_;  // guarded by mutex_
};

std::string event_line(std::string_view event, const std::string& payload_json);

// Reads requests until end of input; returns when every answer is written.
void run_headless(AppHandle& app, const Dispatcher& dispatcher, std::istream& in, LineWriter& out);

}  // namespace kw::shell
