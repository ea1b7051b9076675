#include "store/copy_faults.h"

#include <algorithm>
#include <cassert>

namespace kw::store {

namespace {

// The one test seam of the copies: set only by InstalledCopyFaults, so a
// program that never runs a fault test keeps it null.
std::atomic<CopyFaults*> installed{nullptr};

}  // namespace

size_t DiskRoom::room(size_t want) {
  size_t left = left_.load();
  size_t taken = 0;
  do {
    taken = std::min(left, want);
  } while (!left_.compare_exchange_weak(left, left - taken));
  return taken;
}

InstalledCopyFaults::InstalledCopyFaults(CopyFaults& faults) {
  [[maybe_unused]] CopyFaults* before = installed.exchange(&faults);
  assert(before == nullptr);
}

InstalledCopyFaults::~InstalledCopyFaults() { installed.store(nullptr); }

CopyFaults* installed_copy_faults() { return installed.load(std::memory_order_acquire); }

std::error_code copy_fault(CopyFaults::Step step) {
  CopyFaults* faults = installed_copy_faults();
  return faults ? faults->refuse(step) : std::error_code();
}

}  // namespace kw::store
