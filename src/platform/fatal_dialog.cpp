/*
 * Prints a start-up failure and passes it to the registered presenter, if there is one.
 */
#include "platform/fatal_dialog.h"

#include <cstdio>
#include <mutex>

namespace kw::platform {

namespace {

struct PresenterSlot {
  std::mutex mutex;
  FatalDialogPresenter presenter;  // guarded by mutex
};

// Built on first use, so a presenter can be registered even during static initialisation.
PresenterSlot& slot() {
  static PresenterSlot s;
  return s;
}

}  // namespace

void set_fatal_dialog_presenter(FatalDialogPresenter presenter) {
  std::lock_guard lock(slot().mutex);
  slot().presenter = std::move(presenter);
}

void show_fatal_startup_dialog(std::string_view text) {
  std::string shown(text.substr(0, text.find('\0')));
  std::fprintf(stderr, "%s\n", shown.c_str());
  std::fflush(stderr);
  FatalDialogPresenter presenter;
  {
    std::lock_guard lock(slot().mutex);
    // Copied so that the blocking dialog runs without the mutex held.
    presenter = slot().presenter;
  }
  if (presenter) presenter(std::string(kFatalStartupCaption), shown);
}

}  // namespace kw::platform
