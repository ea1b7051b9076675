// How a ZIP package (an office document) is opened, by the document parser
// and by DocWright alike, so that every package the parser reads can also
// be edited.
//
// libzip's consistency check (ZIP_CHECKCONS) is not asked for: it refuses
// an archive whose local headers disagree with its central directory in a
// field every reader takes from the central directory (a date, a version
// needed), which some writers leave behind and other readers open. Names,
// sizes and checksums are still checked as each entry is read.
#pragma once

#include <zip.h>

namespace kw {

inline constexpr int zip_package_open_flags(bool writable) { return writable ? 0 : ZIP_RDONLY; }

}  // namespace kw
