// A blocking error message box on the display, for failures the user would
// otherwise never see. GTK must be initialised, and the caller must be on
// the thread that runs GTK.
#pragma once

#include <string>

namespace kw::platform {

// An error box with one OK button, kept above other windows; returns once
// the user has dismissed it.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace kw::platform
