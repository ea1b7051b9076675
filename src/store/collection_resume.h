// Where a collection of a profile's leftovers (store/orphans.h) stopped, kept
// in the profile's folder so that the next one goes on from there instead
// of listing and reading every manifest again: at 100,000 resources a whole
// collection takes seconds, and sessions shorter than that would otherwise
// never see one finished.
//
// Invariants:
//  1. Entries are judged in the order of their position: workspace folders
//     by name, and within one its folder itself, then its blob folders by
//     name, then the files of its manifest folder by name. A position means
//     the same entries at every open.
//  2. A resume point says every entry at or before it was judged since the
//     last kill: it is taken only when the last session closed cleanly
//     (db::IndexSession::closed_cleanly); otherwise it is removed before the
//     collection begins, so that one cut short before its first batch
//     leaves none.
//  3. The file is replaced whole (a temporary sibling renamed over it) and
//     removed once a collection finishes.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kw::store {

inline constexpr std::string_view kResumePointFile = ".orphans-resume";

struct EntryPosition {
  enum class Section { Workspace, Blobs, Manifests };
  std::string workspace;
  Section section = Section::Workspace;
  std::string name;  // a blob folder's or a manifest folder's file's name; empty for the workspace
  auto operator<=>(const EntryPosition&) const = default;
};

// The point to resume from: the stored one when `trusted`, nothing
// otherwise (the stored one is then removed). A temporary copy that a kill
// left unplaced is removed either way.
std::optional<EntryPosition> take_resume_point(const std::filesystem::path& profile_dir, bool trusted);
// Records that every entry up to `last` is judged; a failure to write it
// only costs the next collection the work again.
void save_resume_point(const std::filesystem::path& profile_dir, const EntryPosition& last);
void remove_resume_point(const std::filesystem::path& profile_dir);

}  // namespace kw::store
