// Faults a test injects into the store's copies into place (copy_into_place
// and the routines built on it), as SQLite's tests simulate I/O errors and
// LevelDB's wrap the file system: a full disk part-way through a copy, a
// stop right after a copy's temporary file is made, while it is still
// empty, so a test can do what another process could do at that moment,
// and the failures of a drive that goes bad or away: a sync that reports
// an I/O error, a temporary file that cannot be removed.
//
// A test installs a CopyFaults for its span (InstalledCopyFaults); without
// one, each copy pays one atomic load per write. One at a time: installing
// a second while the first is installed is a programmer error.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kw::store {

class CopyFaults {
 public:
  virtual ~CopyFaults() = default;
  // How many of the `want` bytes of the next write the disk takes; fewer
  // fail that write with "No space left on device" after those bytes, as a
  // file system that fills up does.
  virtual size_t room(size_t want) { return want; }
  // The copy's temporary file `temp_name` was made in `folder` (opened,
  // nothing written yet).
  virtual void temp_made(const std::filesystem::path& folder, std::string_view temp_name) {
    (void)folder;
    (void)temp_name;
  }
  // A step of a batch of copies that the drive refuses.
  enum class Step {
    SyncFiles,    // the written temporary files are synced
    SyncFolders,  // the folders are synced after the renames
    RemoveTemp,   // a temporary file of a failed copy is removed
  };
  // The error the drive answers to `step`; none to let it happen.
  virtual std::error_code refuse(Step step) {
    (void)step;
    return {};
  }
};

// The error the installed faults answer to `step`, or none.
std::error_code copy_fault(CopyFaults::Step step);

// A disk with `bytes` left for the copies' writes, shared by every copy.
class DiskRoom : public CopyFaults {
 public:
  explicit DiskRoom(size_t bytes) : left_(bytes) {}
  size_t room(size_t want) override;

 private:
  std::atomic<size_t> left_;
};

class InstalledCopyFaults {
 public:
  explicit InstalledCopyFaults(CopyFaults& faults);
  ~InstalledCopyFaults();
  InstalledCopyFaults(const InstalledCopyFaults&) = delete;
  InstalledCopyFaults& operator=(const InstalledCopyFaults&) = delete;
};

// The installed faults, or null.
CopyFaults* installed_copy_faults();

}  // namespace kw::store
