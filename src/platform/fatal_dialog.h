// The fatal start-up dialog: a blocking error box with the caption
// "Kestrelwin 启动失败". The text always goes to standard error; a window host
// that can show a dialog registers a presenter for the box itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kw::platform {

inline constexpr std::string_view kFatalStartupCaption = "Kestrelwin 启动失败";

// Shows caption and text and returns once the user has dismissed them.
using FatalDialogPresenter = std::function<void(const std::string& caption, const std::string& text)>;

// Replaces the presenter; an empty one leaves standard error only.
void set_fatal_dialog_presenter(FatalDialogPresenter presenter);

// Writes the text to standard error, then shows it through the presenter.
// A text is shown only up to a NUL character.
void show_fatal_startup_dialog(std::string_view text);

}  // namespace kw::platform
