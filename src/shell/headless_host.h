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
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::shell {

// Serialises whole lines written from several threads.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  // One line of the parts given, written in turn: a large answer's text is
  // not copied into a line of its own first.
  void write(std::string_view line, std::string_view more = {}, std::string_view end = {});

 private:
  std::mutex mutex_;
  std::ostream& out_;  // guarded by mutex_
};

// Buffered reading of a file descriptor (standard input). std::cin, kept in
// step with C stdio, hands its reader one byte per call: a request line of
// tens of MiB (a file sent as bytes) took seconds to read. A read returns
// what the pipe holds, so a request is handled as soon as its line is in.
class FdInputBuffer : public std::streambuf {
 public:
  explicit FdInputBuffer(int fd);
  ~FdInputBuffer() override;
  FdInputBuffer(const FdInputBuffer&) = delete;
  FdInputBuffer& operator=(const FdInputBuffer&) = delete;

  // From any thread: the input ends here, as if its writer had closed it,
  // also for a read already waiting (what was read in before is still
  // handed out). False when it cannot (no event descriptor could be made).
  bool end();

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int end_fd_;  // an event descriptor, readable once end() was called
  std::vector<char> buffer_;
};

std::string event_line(std::string_view event, const std::string& payload_json);

// Reads requests until end of input; returns when every answer is written.
void run_headless(AppHandle& app, const Dispatcher& dispatcher, std::istream& in, LineWriter& out);

}  // namespace kw::shell
