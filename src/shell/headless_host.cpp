/*
 * Serves commands over lines of JSON: run_headless reads a line, handle_line turns it into a Call
 * for the dispatcher, and the call's Responder writes the answer through the shared LineWriter.
 * Since calls run as tasks, answers can come out in another order than their requests, and the id
 * ties the two together. FdInputBuffer supplies the bytes and lets another thread end the input.
 */
#include "shell/headless_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <ostream>

#include "json/reader.h"
#include "json/writer.h"

namespace kw::shell {

void LineWriter::write(std::string_view line, std::string_view more, std::string_view end) {
  std::lock_guard lock(mutex_);
  out_ << line << more << end << '\n';
  out_.flush();
}

FdInputBuffer::FdInputBuffer(int fd) : fd_(fd), end_fd_(::eventfd(0, EFD_CLOEXEC)), buffer_(1 << 16) {}

FdInputBuffer::~FdInputBuffer() {
  if (end_fd_ >= 0) ::close(end_fd_);
}

bool FdInputBuffer::end() {
  uint64_t one = 1;
  return end_fd_ >= 0 && ::write(end_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

FdInputBuffer::int_type FdInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {end_fd_, POLLIN, 0}};
    int ready = ::poll(fds, end_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The end signal is looked at before the input, so it wins when both are ready. Nothing reads
    // the event descriptor back, so it stays readable and later calls report the end too.
    if (ready < 0 || (end_fd_ >= 0 && fds[1].revents != 0)) return traits_type::eof();
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
}

// The event name is escaped here, but the payload goes in as it is, so it must be valid JSON
// without line breaks.
std::string event_line(std::string_view event, const std::string& payload_json) {
  std::string line = "{\"event\":";
  json::Writer(line).string(event);
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  return line;
}

namespace {

// The answer's line; a result's text goes out as it is, never copied.
void write_answer(LineWriter& out, const std::string& id_json, const Answer& a) {
  // With id 7 and the body null, the line is {"id":7,"ok":null}. An ok body must already be JSON;
  // an error body is plain text and is quoted below.
  std::string head = "{\"id\":" + id_json + (a.ok ? ",\"ok\":" : ",\"err\":");
  if (a.ok) return out.write(head, a.body, "}");
  json::Writer(head).string(a.body);
  out.write(head, "}");
}

void handle_line(AppHandle& app, const Dispatcher& dispatcher, const std::string& line, LineWriter& out) {
  auto request = json::parse(line);
  if (!request) {
    // The line as a whole did not parse, so the id is searched for on its own, to let the sender
    // still match the refusal to its request.
    auto id = json::find_top_level_scalar(line, "id");
    Answer refusal{false, "invalid request: " + request.error().text()};
    write_answer(out, id ? json::to_text(*id) : "null", refusal);
    return;
  }
  const json::Value* id = request->get("id");
  std::string id_json = id ? json::to_text(*id) : "null";
  const json::Value* cmd = request->get("cmd");
  if (!cmd || !cmd->is_string()) {
    write_answer(out, id_json, Answer{false, "invalid request: `cmd` must be a string"});
    return;
  }
  // Moved, not copied: a file sent as bytes may be tens of MiB.
  json::Value* args = request->as_object().find("args");
  // Without args the payload is an empty object, so optional parameters read as absent and a
  // required one is refused by its key.
  Call call{cmd->as_string(), args ? std::move(*args) : json::Value(json::Object{}),
            Responder([&out, id_json](Answer a) { write_answer(out, id_json, a); })};
  // Off this thread: the next line is read while a long command works.
  if (!dispatcher.invoke_off_thread(app, call)) call.responder.fail(command_not_found_text(call.name));
}

}  // namespace

void run_headless(AppHandle& app, const Dispatcher& dispatcher, std::istream& in, LineWriter& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(app, dispatcher, line, out);
  }
  app.begin_ending();
  // Jobs hold references to app, to their binding and to out, so they must be done before the
  // caller can destroy these.
  app.drain_tasks();
}

}  // namespace kw::shell
