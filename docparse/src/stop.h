// Stopping a parse from another thread.
//
// parse_document_by_extension(path, stop) opens a StopScope on its thread;
// the readers look at the flag where their work grows with the input:
// each block read from the file, each block of text checked or decoded,
// each PDF operator, each block inflated from a ZIP entry. Once the flag
// is raised a reader that returns error values answers stopped_error();
// one that cannot calls stop_point(), whose ParseStopped the library
// boundary (guarded) turns into an error value like any other throw.
//
// Outside a scope (every other caller of the library) nothing ever stops.
#pragma once

#include <atomic>
#include <exception>

#include "docparse/document.h"

namespace kw::docparse {

// Makes `stop` the flag of the parses on this thread while it lives.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

inline constexpr const char* kParseStoppedText = "parse stopped";

struct ParseStopped : std::exception {
  const char* what() const noexcept override { return kParseStoppedText; }
};

// Whether this thread's parse was asked to stop.
bool stop_requested() noexcept;

// Throws ParseStopped once this thread's parse was asked to stop. Only for
// code that runs below guarded().
void stop_point();

DocParseError stopped_error();

}  // namespace kw::docparse
