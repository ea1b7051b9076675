/*
 * Keeps an entry position as a three-item JSON array in one file of the profile.
 * save_resume_point() replaces that file; take_resume_point() first clears leftover temporary
 * copies, then reads the position or, when told not to trust it, deletes it. A missing, unreadable
 * or malformed file reads as no position.
 */
#include "store/collection_resume.h"

#include <system_error>

#include "common/file_read.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/files.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

using Section = EntryPosition::Section;

fs::path resume_path(const fs::path& profile_dir) { return profile_dir / kResumePointFile; }

// The temporary marker is part of the prefix, so the resume file itself is spared.
void remove_unplaced_copies(const fs::path& profile_dir) {
  std::string prefix = std::string(kResumePointFile) + std::string(kTempMarker);
  std::error_code ec;
  for (fs::directory_iterator it(profile_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ignored);
  }
}

std::optional<EntryPosition> read_resume_point(const fs::path& profile_dir) {
  std::string text;
  if (read_regular_file(resume_path(profile_dir), text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const auto& items = parsed->as_array();
  if (items.size() != 3 || !items[0].is_string() || !items[1].is_integer() || !items[2].is_string())
    return std::nullopt;
  int64_t section = items[1].as_int();
  // Checked before the cast, which would accept a number outside the enum's range without
  // complaint.
  if (section < static_cast<int64_t>(Section::Workspace) || section > static_cast<int64_t>(Section::Manifests))
    return std::nullopt;
  return EntryPosition{items[0].as_string(), static_cast<Section>(section), items[2].as_string()};
}

}  // namespace

std::optional<EntryPosition> take_resume_point(const fs::path& profile_dir, bool trusted) {
  remove_unplaced_copies(profile_dir);
  // Reading leaves the file in place: the same point can be taken again until it is replaced or
  // removed.
  if (trusted) return read_resume_point(profile_dir);
  remove_resume_point(profile_dir);
  return std::nullopt;
}

void save_resume_point(const fs::path& profile_dir, const EntryPosition& last) {
  // The order must match what read_resume_point() expects: text, integer, text.
  json::Value point(json::Array{last.workspace, static_cast<int64_t>(last.section), last.name});
  replace_file(resume_path(profile_dir), json::to_text(point));
}

void remove_resume_point(const fs::path& profile_dir) {
  std::error_code ignored;
  fs::remove(resume_path(profile_dir), ignored);
}

}  // namespace kw::store
