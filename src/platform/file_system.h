// What the program needs to know of the file system a folder lies on:
// its type as the mount table names it, and the limits that decide what
// can be written there (the largest file; whether names and modes the
// program uses are kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw::platform {

struct FileSystemInfo {
  // As /proc/self/mountinfo names it: "ext4", "vfat", "exfat", "fuseblk",
  // "fuse.fusefat"; the statfs magic in hex when the mount is not found.
  std::string type;
  // FAT file systems hold files up to 4 GiB - 1 byte.
  std::optional<uint64_t> largest_file;
};

// The file system of the opened file or folder; nothing when even statfs
// cannot say.
std::optional<FileSystemInfo> file_system_of(int fd);

// The type the mount table gives the mount `mount_id` (statx's
// stx_mnt_id), read from mountinfo text; empty when it is not listed.
std::string mount_type_in(const std::string& mountinfo, uint64_t mount_id);

// Whether files of that type are FAT's: vfat, msdos, or a FAT driver run
// in user space.
bool is_fat_type(const std::string& type);
// Whether the type is one whose files keep no Unix modes and whose names
// refuse some characters (FAT, exFAT). A user-space driver mounted as
// plain "fuseblk" does not say what it is: ask it (see data_dir).
bool is_foreign_type(const std::string& type);

inline constexpr uint64_t kFatLargestFile = (uint64_t{1} << 32) - 1;

}  // namespace kw::platform
