// The first-run seed: a new profile's default workspace and its welcome
// document, and the test that a profile holds nothing but that seed.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "sqlite/connection.h"

namespace kw::seed {

inline constexpr std::string_view kWorkspaceName = "默认空间";
inline constexpr std::string_view kWorkspaceType = "personal";
inline constexpr std::string_view kWorkspaceIcon = "folder";
inline constexpr std::string_view kWorkspaceDescription = "Kestrelwin 自动创建的默认工作空间";
inline constexpr std::string_view kWelcomeName = "欢迎使用.md";
inline constexpr std::string_view kWelcomeMime = "text/markdown";

// The welcome document: UTF-8, 54 lines, each ended by CR LF.
extern const std::string_view WELCOME_MARKDOWN;

// On an index without workspaces: creates the default workspace and the
// welcome document and writes its text. True when the workspace was made;
// the error of the first step (the count) otherwise. Later steps report on
// standard error only and never undo what came before.
Result<bool, sqlite::Error> seed_default_workspace(sqlite::Connection& db, const std::filesystem::path& profile_dir);

// True when the index and the workspace folders hold nothing, or nothing
// but an untouched seed: the default workspace and welcome document as the
// seed made them, the welcome text unchanged, and no other row or file.
bool holds_only_untouched_seed(sqlite::Connection& db, const std::filesystem::path& profile_dir);

}  // namespace kw::seed
