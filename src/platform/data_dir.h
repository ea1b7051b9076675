// Where the per-user application data lives on this platform.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kw::platform {

inline constexpr const char* kAppIdentifier = "com.torva.explorer";

// The roaming application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share; "unknown path" when neither is set.
Result<std::filesystem::path, std::string> roaming_data_dir();

// The data root: the roaming folder joined with the identifier.
Result<std::filesystem::path, std::string> app_data_root();

// Makes `folder` the user's alone. Every folder made on the way, and the
// folder itself when missing, is made with mode 0700 whatever the umask; an
// existing folder of the user's that others can only read is narrowed to
// 0700. A folder that another account could have put in place or could
// change is refused, and nothing in it is touched: a symbolic link, anything
// but a folder, a folder of another account, or one that the group or
// others can write to. The error names the folder and what is wrong.
//
// Before any of that, a folder on a file system that cannot hold the
// program's names (':' in its temporary files) or modes (FAT, exFAT, a
// user-space driver found to drop either) is refused, naming the file
// system and what to do (foreign_file_system_fault).
Result<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Why the file system where `folder` is, or would be made, cannot hold the
// program's data; nothing when it can or when that cannot be told.
std::optional<std::string> foreign_file_system_fault(const std::filesystem::path& folder);

// Why an existing folder with this type and mode, owned by `owner`, cannot
// hold the data of `user`; nothing when it can. (Seen through lstat.)
std::optional<std::string> private_folder_fault(const std::filesystem::path& folder, mode_t mode, uid_t owner,
                                                uid_t user);

}  // namespace kw::platform
