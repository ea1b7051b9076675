/*
 * Tracks the active stop flag in a thread-local pointer that each scope saves and restores, so
 * scopes nest; the flag must outlive its scope, since only its address is kept.
 */
#include "stop.h"

namespace kw::docparse {
namespace {

thread_local const std::atomic<bool>* current_stop = nullptr;

}  // namespace

StopScope::StopScope(const std::atomic<bool>& stop) : outer_(current_stop) { current_stop = &stop; }

StopScope::~StopScope() { current_stop = outer_; }

bool stop_requested() noexcept { return current_stop != nullptr && current_stop->load(std::memory_order_relaxed); }

void stop_point() {
  if (stop_requested()) throw ParseStopped();
}

DocParseError stopped_error() { return DocParseError::io(kParseStoppedText); }

}  // namespace kw::docparse
