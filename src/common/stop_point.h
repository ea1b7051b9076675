// Named moments at which a test stops the program as a kill would.
//
// A mutation that commits its rows and then rewrites files is safe against
// a kill at any moment only if the next start repairs what the kill left;
// random kills seldom land between the two halves. With KW_STOP_AT=<name>
// in its environment the program kills itself (SIGKILL, nothing flushed or
// closed) the first time it passes the stop point of that name; without it
// a stop point costs one comparison.
#pragma once

#include <string_view>

namespace kw {

// The stop points of the resource mutations, in the order they are passed.
inline constexpr std::string_view kStopAfterCommit = "after-commit";        // rows committed, no file touched
inline constexpr std::string_view kStopBeforeManifests = "before-manifests";  // files in place, manifests not yet
inline constexpr std::string_view kStopMidManifests = "mid-manifests";      // about half the manifests rewritten
// A created file resource, an import or a deep copy: its stored files
// written (an import's synced, with its manifests), its rows not yet
// committed.
inline constexpr std::string_view kStopBeforeCommit = "before-commit";
// A deep copy part-way through writing its stored files and manifests.
inline constexpr std::string_view kStopMidCopy = "mid-copy";
// Copies that become visible only once whole (store::fill_and_place: an
// office document's backup, a restore's snapshot of the document, an export,
// a deep copy): written under a temporary name (synced, or for a batch,
// about to be synced with the others), not yet renamed into place.
inline constexpr std::string_view kStopCopyUnplaced = "copy-unplaced";
// An office change: the document changed by the tool, its row not yet told.
inline constexpr std::string_view kStopBeforeRowUpdate = "before-row-update";

void stop_point(std::string_view name);

}  // namespace kw
