/*
 * Finds the type and the file size limit of the file system behind a descriptor. statx gives the
 * mount's id and the mount table the type listed under it; the statfs magic stands in when either
 * step yields nothing.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kw::platform {

namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uint64_t> mount_id_of(int fd) {
  struct statx sx {};
  // The returned mask is checked because a kernel that does not know STATX_MNT_ID leaves the field
  // unfilled.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return sx.stx_mnt_id;
}

}  // namespace

std::string mount_type_in(const std::string& mountinfo, uint64_t mount_id) {
  std::istringstream lines(mountinfo);
  std::string line;
  std::string id = std::to_string(mount_id);
  while (std::getline(lines, line)) {
    // The space belongs to the comparison: id 36 must not match a line that starts with "361 ".
    if (line.compare(0, id.size() + 1, id + " ") != 0) continue;
    // "<id> <parent> <dev> <root> <point> <options> [tags...] - <type> <source> <super options>"
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    // The number of tags varies, so the type is found from the separator: "36 35 98:0 / /mnt rw
    // shared:1 - ext4 /dev/sda1 rw" gives "ext4".
    size_t start = dash + 3;
    size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return {};
}

bool is_fat_type(const std::string& type) {
  return type == "vfat" || type == "msdos" || type == "fuse.fusefat" || type == "fuseblk.fusefat";
}

bool is_foreign_type(const std::string& type) {
  return is_fat_type(type) || type == "exfat" || type == "fuse.exfat";
}

std::optional<FileSystemInfo> file_system_of(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return std::nullopt;
  FileSystemInfo info;
  if (auto id = mount_id_of(fd)) info.type = mount_type_in(read_mountinfo(), *id);
  if (info.type.empty()) {
    info.type = sf.f_type == kMsdosMagic   ? "vfat"
                : sf.f_type == kExfatMagic ? "exfat"
                                           : fmt::format("{:x}", static_cast<unsigned long>(sf.f_type));
  }
  // Both are asked, since a FAT driver in user space shows a FUSE magic and is known only by its
  // type.
  if (sf.f_type == kMsdosMagic || is_fat_type(info.type)) info.largest_file = kFatLargestFile;
  return info;
}

}  // namespace kw::platform
