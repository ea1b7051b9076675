// The window host: one GTK window with a WebKitGTK web view showing the
// embedded UI.
//
//   kestrel://localhost/<key>   the embedded UI (secure, CORS-enabled scheme)
//   asset://localhost/<path>    a local file within the data root
//   window.__kestrel            the page's bridge, installed before any page
//                               script: invoke(name, args), listen(event, cb),
//                               convertFileSrc(path, protocol),
//                               setCloseGuard(guard)
//
// Invariants:
//  1. GTK and WebKit are touched on the main thread only: commands run on the
//     task runtime's workers, and their answers, events, dialogs and
//     clipboard reads are marshalled to the main thread.
//  2. Every call from the page is answered once: by its command, by the
//     permission table (a refused shell operation), or by the host.
//  3. Files dragged in from outside reach the page as the "kw-drag-drop"
//     event with absolute paths and physical-pixel positions; drags inside
//     the page stay the web view's.
//  4. At exit no task is left running: the host waits for the commands in
//     flight while it keeps serving their main-thread work, which answers
//     "closing" instead of opening dialogs.
//  5. The window's close button first awaits the close guard the page set
//     with window.__kestrel.setCloseGuard (the open document is saved); the
//     guard may keep the window open. A second press while it is awaited
//     waits on; when the page has not answered 10 s after it, the person
//     is asked whether to close without the page's save.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "shell/app_config.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kw::shell {

// The first size of a window and its minimum, shrunk to the screen's work
// area (the screen less panels and docks) where that is smaller, so that a
// small screen never gets a window running past its edges. A work area of
// 0 x 0 (unknown) changes nothing.
struct WindowFit {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};
WindowFit fit_to_work_area(const WindowConfig& config, int work_width, int work_height);

class WindowHost {
 public:
  // Opens the display and builds the window and its web view (the page is
  // not loaded yet). Error: no display.
  static Result<std::unique_ptr<WindowHost>, std::string> create(const AppContext& context,
                                                                 const Dispatcher& dispatcher);
  ~WindowHost();

  AppHandle& app();
  GtkWindow* window();
  WebKitWebView* web_view();

  // Loads the page, shows the window once the page has rendered content (a
  // page that reports none within a few seconds, or fails to load, gets it
  // then) and runs the event loop until the window is closed or an exit is
  // requested; runs `on_exit` on the main thread first, then returns the
  // exit code.
  int run(const std::function<void()>& on_exit);

  class Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script that installs window.__kestrel (and replaces alert/confirm
// with the native message box) in every page before the page's scripts.
const char* bridge_script();

}  // namespace kw::shell
