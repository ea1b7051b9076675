// Room kept on the profile's disk so that a person can always free space
// from inside the program.
//
// A full disk refuses every commit, a delete's too ("database or disk is
// full": the write-ahead log cannot grow), so a person who filled the disk
// could not delete anything through the program. Each profile keeps a
// reserve file of kSpaceReserveBytes; a delete that the disk refuses gives
// it up and tries once more. The reserve is taken again at a later open,
// and only while the disk has ample room, so it never takes back the space
// a person just freed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kw::store {

inline constexpr std::string_view kSpaceReserveFile = ".space-reserve";
inline constexpr uint64_t kSpaceReserveBytes = uint64_t{8} << 20;

// Makes the reserve when it is missing or short and the disk keeps at least four
// times its size free beside it. Failures leave no reserve.
void keep_space_reserve(const std::filesystem::path& profile_dir);

// Unsaved text (the editor's drafts) has a share of the reserve: a write of
// it that the full disk refused may take the reserve down by `bytes` at a
// time, never below the half kept for deletes. Answers how many bytes it
// freed (0: none). A reserve left short is made whole again at a later open.
inline constexpr uint64_t kSpaceReserveDraftShare = kSpaceReserveBytes / 2;
uint64_t lend_space_reserve(const std::filesystem::path& profile_dir, uint64_t bytes);

// Once the write that borrowed is done, what it left of the disk's room goes
// back into the reserve: up to `bytes`, never above the reserve's size. On a
// disk still full, the share then pays only for the bytes drafts took, not
// for whatever another writer would take of the room a loan freed.
void take_back_space_reserve(const std::filesystem::path& profile_dir, uint64_t bytes);

// Removes the reserve; answers whether there was one to give up.
bool give_up_space_reserve(const std::filesystem::path& profile_dir);

// Whether a mutation's error text is the engine's answer to a full disk.
bool is_disk_full_text(std::string_view text);

}  // namespace kw::store
