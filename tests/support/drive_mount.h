// A small drive of a file system other than the computer's own (exFAT,
// which folds the case of names; FAT) mounted on a folder of the test: an
// image file made with mkfs and run by a user-space driver (exfat-fuse
// through a loop device, fusefat straight from the image), in a mount
// namespace the test process takes for itself, so no other process sees
// the mount and the image's loop device goes with its driver. Where any of
// that cannot be had (no root, no FUSE, a driver missing), `why()` says
// what, for the test to skip with.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kw::testing {

class DriveMount {
 public:
  enum class Kind { Exfat, Fat, ReadOnlyFat };

  DriveMount(Kind kind, const std::filesystem::path& image, const std::filesystem::path& at, int mib = 32) : at_(at) {
    if (!own_mount_namespace()) {
      why_ = "no mount namespace of the test's own here (not root, or the process has threads)";
      return;
    }
    std::string img = quoted(image.string()), dir = quoted(at.string());
    std::string size = "truncate -s " + std::to_string(mib) + "M " + img;
    std::string script =
        kind == Kind::Exfat
            ? size + " && mkfs.exfat " + img + " && dev=$(losetup -f --show " + img + ") && { mount.exfat-fuse $dev " +
                  dir + "; rc=$?; losetup -d $dev; exit $rc; }"
            : size + " && mkfs.vfat " + img + " && fusefat -o " + (kind == Kind::Fat ? "rw+ " : "ro ") + img + " " + dir;
    if (!run(script)) {
      why_ = kind == Kind::Exfat ? "no exFAT drive could be mounted here (exfatprogs, exfat-fuse, a loop device)"
                                 : "no FAT drive could be mounted here (dosfstools, fusefat)";
      return;
    }
    mounted_ = true;
  }
  DriveMount(const DriveMount&) = delete;
  DriveMount& operator=(const DriveMount&) = delete;
  ~DriveMount() {
    if (mounted_) run("umount " + quoted(at_.string()) + " || umount -l " + quoted(at_.string()));
  }

  bool mounted() const { return mounted_; }

  // Pulls the drive out from under everything that has it open, as a USB
  // stick pulled mid-write: the driver's connection (named by the drive's
  // device number as the kernel writes it) is cut, and every later call on
  // the drive fails ("Transport endpoint is not connected").
  bool pull() const {
    struct stat st {};
    if (::stat(at_.c_str(), &st) != 0) return false;
    std::string connections = "/sys/fs/fuse/connections";
    return run("grep -q ' " + connections + " ' /proc/self/mounts || mount -t fusectl none " + connections +
               "; echo 1 > " + connections + "/" + std::to_string((major(st.st_dev) << 20) | minor(st.st_dev)) + "/abort");
  }
  const std::string& why() const { return why_; }

 private:
  static bool own_mount_namespace() {
    static const bool taken = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return taken;
  }
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }
  static bool run(const std::string& script) {
    std::string quiet = "exec >/dev/null 2>&1; " + script;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", quiet.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kw::testing
