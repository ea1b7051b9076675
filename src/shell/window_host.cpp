/*
 * Hosts the UI in a GTK window with a WebKit view, and carries calls, answers and events between
 * the page and the native commands. The page posts a JSON message; shell operations are handled on
 * the main thread, other commands go to a worker, and each answer returns as a script evaluated in
 * the page. GTK, WebKit and the window's state belong to the main thread, so work from other
 * threads is passed through on_main(). create() builds the host, run() loads the page and holds
 * the event loop, and ending drains the running commands before it returns.
 */
#include "shell/window_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "http/page_origins.h"
#include "http/stored_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/clipboard.h"
#include "shell/permissions.h"

namespace kw::shell {

namespace {

constexpr const char* kUiScheme = "kestrel";
constexpr const char* kAssetScheme = "asset";
// The same word stands in messageHandlers.kestrel in the bridge script and in the signal detail in
// build_web_view(); the three must change together, or calls from the page no longer arrive.
constexpr const char* kChannel = "kestrel";
constexpr const char* kLogTarget = "torva_explorer_lib::shell::window";
constexpr const char* kDragDropEvent = "kw-drag-drop";
// The longest a worker waits in read_clipboard_files() for the clipboard's owner; after that the
// clipboard counts as holding no files.
constexpr auto kClipboardWait = std::chrono::seconds(5);
// The page says when it has content to show; the window stays unmapped until
// then, so the first frame anyone sees is the page and not an empty window.
constexpr const char* kShownChannel = "kestrelShown";
// A page that never reports (a broken bundle, a failed script) still gets
// its window after this long.
constexpr guint kShowFallbackMs = 4000;
// How long a second press of the close button waits for the page's answer
// (its save) before the person is asked whether to close without it.
constexpr guint kCloseWaitMs = 10000;
constexpr const char* kCloseUnansweredText =
    "页面还在保存正在编辑的文字,尚未回应。现在关闭,还没有写入文件的文字可能丢失。";
constexpr const char* kCloseWaitButton = "继续等待";
constexpr const char* kCloseAnywayButton = "仍然关闭";

// invoke() numbers each call, keeps its resolve and reject under that number and posts it;
// settle() looks the number up and removes it, so a second answer to one call does nothing.
// listen() registers in the page alone, as the native side sends its events without a
// subscription. emit() walks a copy of the listeners, so a handler may remove itself. The check at
// the top keeps a second run from replacing the pending calls. window.confirm gives a promise
// here, so its callers must await it.
constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__kestrel) return;
  const channel = window.webkit.messageHandlers.kestrel;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  let closeGuard = null;
  const bridge = Object.freeze({
    invoke,
    setCloseGuard(guard) {
      closeGuard = typeof guard === "function" ? guard : null;
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    convertFileSrc(path, protocol = "asset") {
      return `${protocol}://localhost/${encodeURIComponent(path)}`;
    },
  });
  const native = Object.freeze({
    settle(id, ok, value) {
      const call = pending.get(id);
      if (call === undefined) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    // The window's close button: true when the page lets the window close.
    async beforeClose() {
      if (closeGuard === null) return true;
      try {
        return (await closeGuard()) !== false;
      } catch (error) {
        console.error("[bridge] the close guard failed:", error);
        return true;
      }
    },
    emit(event, payload) {
      for (const [id, listener] of [...listeners]) {
        if (listener.event !== event) continue;
        try {
          listener.handler({ event, id, payload });
        } catch (error) {
          console.error(`[bridge] listener of ${event} failed:`, error);
        }
      }
    },
  });
  // Reports once the UI's root holds rendered elements: the window is shown then.
  const shown = window.webkit.messageHandlers.kestrelShown;
  const hasContent = () => {
    const root = document.getElementById("root") ?? document.body;
    if (!root) return false;
    for (const el of root.children) {
      if (el.tagName === "SCRIPT") continue;
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.height > 0) return true;
    }
    return false;
  };
  const watcher = new MutationObserver(() => {
    if (!hasContent()) return;
    watcher.disconnect();
    shown.postMessage("");
  });
  watcher.observe(document, { childList: true, subtree: true });
  Object.defineProperty(window, "__kestrel", { value: bridge });
  Object.defineProperty(window, "__kestrelNative", { value: native });
  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: String(message ?? ""), kind: "info" }).catch(() => {});
  };
  window.confirm = (message) =>
    invoke("plugin:dialog|message", { message: String(message ?? ""), kind: "warning", buttons: "OkCancel" })
      .then((answer) => answer === true, () => false);
})();)JS";

// Gives s as a quoted JSON literal, which serves both as a reply to the page and as an argument in
// the scripts that emit() and settle() put together.
std::string json_string(std::string_view s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

// Drops one reference instead of freeing the object, so GTK or WebKit can go on using an object
// that they hold a reference to themselves.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Owns exactly one reference: fill it from calls that hand one over, such as the _new functions,
// not from getters that lend a pointer.
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Null when v is no object, so what the page sent can be probed without checking its shape first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.get(key) : nullptr; }

// The fallback also stands in for a member of another type: a "title" of 5 is treated like a
// missing one.
std::string text_member(const json::Value& v, std::string_view key, std::string fallback = {}) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->as_string() : fallback;
}

// Only a JSON true counts; a missing member, the number 1 and the string "true" are all false.
bool bool_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_bool() && m->as_bool();
}

}  // namespace

const char* bridge_script() { return kBridgeScript; }

namespace {

// The work area of the monitor the window opens on (the primary one, else
// the first); 0 x 0 when there is none.
std::pair<int, int> work_area_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {0, 0};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

}  // namespace

// A size of 0 means the work area is unknown and leaves the configured size as it is. The minimum
// is capped by the fitted size, not the configured one: 1400x900 with a minimum of 1000x700
// becomes 1280x720 with the same minimum on a 1280x720 area, but on 900x600 both become 900x600.
// Otherwise the minimum would force the window beyond the screen.
WindowFit fit_to_work_area(const WindowConfig& config, int work_width, int work_height) {
  auto fit = [](int wanted, int available) { return available > 0 ? std::min(wanted, available) : wanted; };
  WindowFit out;
  out.width = fit(config.width, work_width);
  out.height = fit(config.height, work_height);
  out.min_width = std::min(config.min_width, out.width);
  out.min_height = std::min(config.min_height, out.height);
  return out;
}

// Lives on the main thread. Commands on other threads reach it by emit(), settle(), request_exit()
// and read_clipboard_files(), which touch GTK and the page only inside on_main(). Hooks, signal
// handlers and timers hold a bare pointer to it, so it must not move and has to end its timers
// before it goes.
class WindowHost::Impl {
 public:
  Impl(const AppContext& context, const Dispatcher& dispatcher)
      : context_(context),
        dispatcher_(dispatcher),
        app_(std::make_unique<AppHandle>(
            HostHooks{.emit = [this](std::string_view event, std::string payload) { emit(event, std::move(payload)); },
                      .exit = [this](int code) { request_exit(code); },
                      .data_root = nullptr})) {}

  // closing_ comes first, so scripts still queued for the page do nothing when they run.
  // Destroying the window destroys the view it holds, which is why web_view_ is cleared before.
  // The loop at the end runs what is still queued, the callback of the cancelled close question
  // included, while the object those callbacks point to exists.
  ~Impl() {
    closing_ = true;
    g_cancellable_cancel(close_question_.get());
    end_close_wait();
    if (show_fallback_) g_source_remove(show_fallback_);
    web_view_ = nullptr;
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  // The order matters: the view is created with the web context, and the window takes the view in
  // as its child.
  void build() {
    build_web_context();
    build_web_view();
    build_window();
    app_->manage(std::make_unique<platform::Clipboard>(
        platform::Clipboard{.read_files = [this] { return read_clipboard_files(); }}));
  }

  int run(const std::function<void()>& on_exit) {
    on_exit_ = on_exit;
    std::string page = fmt::format("{}/{}", http::kWindowOrigin, context_.main_window().page);
    // Shows the view inside a window that stays hidden, so that the page can lay itself out; the
    // bridge script reports content only once an element has a size.
    gtk_widget_show_all(GTK_WIDGET(web_view_));
    show_fallback_ = g_timeout_add(kShowFallbackMs, +[](gpointer self) -> gboolean {
      auto* impl = static_cast<Impl*>(self);
      // Returning G_SOURCE_REMOVE ends this timer. The id is cleared first so that show_window()
      // does not remove the same source a second time.
      impl->show_fallback_ = 0;
      if (!impl->shown_) log::warn(kLogTarget, "the page reported no content in {} ms: showing the window", kShowFallbackMs);
      impl->show_window();
      return G_SOURCE_REMOVE;
    }, this);
    webkit_web_view_load_uri(web_view_, page.c_str());
    // An exit asked for before this point found no loop to quit, so entering gtk_main() now would
    // wait for a quit that has already been handled.
    if (!exit_code_) gtk_main();
    finish_tasks();
    return exit_code_.value_or(0);
  }

  AppHandle& app() { return *app_; }
  GtkWindow* window() { return window_; }

  // Reached from the page's report, a failed load and the fallback timer; the first one shows the
  // window and later ones return at once. Once closing has begun the window is not brought up any
  // more.
  void show_window() {
    if (shown_ || closing_ || !window_) return;
    shown_ = true;
    if (show_fallback_) g_source_remove(std::exchange(show_fallback_, 0));
    gtk_widget_show_all(GTK_WIDGET(window_));
  }
  WebKitWebView* web_view() { return web_view_; }

 private:
  // Main-thread work ------------------------------------------------------

  // Runs `work` on the main thread; from the main thread itself, at once.
  void on_main(std::function<void()> work) {
    // The C callback carries only a pointer, so the function is moved to the heap. GLib calls the
    // destroy function once the work has run, or when it drops the work without running it, so the
    // box is freed either way.
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Whether the view can still be used is decided when the script runs, not when it is queued,
  // because closing may begin in between. The closure owns the text, so the caller's string need
  // not last.
  void evaluate(std::string script) {
    on_main([this, script = std::move(script)] {
      if (closing_ || !web_view_) return;
      webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // The event name is quoted here, but payload_json goes into the script as it is and must already
  // be valid JSON. An event "saved" with the payload {"n":1} becomes emit("saved", {"n":1}). The
  // test in front makes the script a no-op in a document that has no bridge.
  void emit(std::string_view event, std::string payload_json) {
    evaluate(fmt::format("window.__kestrelNative && window.__kestrelNative.emit({}, {});", json_string(event),
                         payload_json));
  }

  // A successful body is JSON already and goes in as it is; a failure's body is plain text and
  // gets quoted. Answer{false, "no such file"} for call 7 becomes settle(7, false, "no such
  // file"), which rejects that promise with the text.
  void settle(int64_t id, const Answer& a) {
    evaluate(fmt::format("window.__kestrelNative && window.__kestrelNative.settle({}, {}, {});", id,
                         a.ok ? "true" : "false", a.ok ? a.body : json_string(a.body)));
  }

  // The first request decides: later ones find the code set and change nothing, so on_exit_ runs
  // at most once. The code is stored before on_exit_ is called, because a request made from inside
  // it runs at once on this thread and has to find the exit already taken. Without a running loop
  // there is nothing to quit, and run() looks at the code instead.
  void request_exit(int code) {
    on_main([this, code] {
      if (exit_code_) return;
      exit_code_ = code;
      end_close_wait();
      if (on_exit_) on_exit_();
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // The close button asks the page first: it saves what the person typed and
  // may keep the window open (a save failed and they chose to stay). A second
  // press while the page is asked does not cut its save short: the window
  // waits for the answer, and only when none has come kCloseWaitMs after that
  // press does it ask the person whether to close without it.
  void request_close() {
    if (!web_view_) return request_exit(0);
    if (asking_close_) return wait_for_close_answer();
    asking_close_ = true;
    // This is the body of an async function, so it can await the page's guard. A document without
    // the bridge, such as an error page, answers true and lets the window close.
    static constexpr const char* kAsk =
        "return window.__kestrelNative ? await window.__kestrelNative.beforeClose() : true;";
    webkit_web_view_call_async_javascript_function(
        web_view_, kAsk, -1, nullptr, nullptr, nullptr, close_question_.get(),
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          JSCValue* answer = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // Only the destructor cancels the question, so the callback leaves before it uses the
          // host. The other errors go on below and count as no objection.
          if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
          auto* impl = static_cast<Impl*>(self);
          impl->end_close_wait();
          impl->asking_close_ = false;
          // Only a boolean false keeps the window open. An error, undefined or a value of another
          // type lets it close, so a broken page cannot hold the window. After a false,
          // asking_close_ is already cleared and the next press asks afresh.
          bool stays = answer && jsc_value_is_boolean(answer) && !jsc_value_to_boolean(answer);
          if (error) {
            log::warn(kLogTarget, "the page did not answer the close request: {}", error->message);
            g_error_free(error);
          }
          if (answer) g_object_unref(answer);
          if (!stays) impl->request_exit(0);
        },
        this);
  }

  // Keeps at most one timer or dialog. With the first press at 0 s and a second at 3 s, the dialog
  // comes at 13 s if the page is still silent; a press at 5 s does not move that. Once the person
  // has chosen to wait, both members are empty and another press starts a new wait.
  void wait_for_close_answer() {
    if (close_wait_ || close_dialog_) return;
    close_wait_ = g_timeout_add(kCloseWaitMs, +[](gpointer self) -> gboolean {
      auto* impl = static_cast<Impl*>(self);
      impl->close_wait_ = 0;
      impl->ask_to_close_unanswered();
      return G_SOURCE_REMOVE;
    }, this);
  }

  // Called when the page has answered, when an exit begins and on destruction. Each member is
  // cleared before its timer or dialog goes, so a response handler that ran during the destroy
  // would see that the dialog is no longer the current one.
  void end_close_wait() {
    if (close_wait_) g_source_remove(std::exchange(close_wait_, 0));
    if (close_dialog_) gtk_widget_destroy(std::exchange(close_dialog_, nullptr));
  }

  // The page's answer may still come while this is asked; it then decides.
  void ask_to_close_unanswered() {
    // An exit may have started while the timer ran, and a dialog would then only stand in its way.
    if (closing_ || exit_code_) return;
    close_dialog_ = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                           kCloseUnansweredText);
    gtk_window_set_title(GTK_WINDOW(close_dialog_), context_.config.identity.product_name.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(close_dialog_), kCloseWaitButton, GTK_RESPONSE_CANCEL, kCloseAnywayButton,
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Enter keeps waiting, the choice that loses no text. Dismissing the dialog without a button
    // also counts as waiting, since only GTK_RESPONSE_ACCEPT closes.
    gtk_dialog_set_default_response(GTK_DIALOG(close_dialog_), GTK_RESPONSE_CANCEL);
    g_signal_connect(close_dialog_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
      auto* impl = static_cast<Impl*>(self);
      if (impl->close_dialog_ != GTK_WIDGET(dialog)) return;
      impl->close_dialog_ = nullptr;
      gtk_widget_destroy(GTK_WIDGET(dialog));
      if (response == GTK_RESPONSE_ACCEPT) impl->request_exit(0);
    }), this);
    gtk_widget_show(close_dialog_);
  }

  // Waits for the commands in flight while serving the main-thread work
  // they may still ask for; `closing_` makes that work a no-op. Background
  // upkeep is told to stop rather than waited for.
  void finish_tasks() {
    // Set before the commands are waited for, so that a worker asking for the clipboard gets an
    // empty list at once and dialogs requested now are answered as cancelled.
    closing_ = true;
    app_->begin_ending();
    std::atomic<bool> drained{false};
    // drain_tasks() blocks, and a command may itself be blocked on work queued for this thread. So
    // the wait happens on a thread of its own while this one keeps the main context turning;
    // waiting here directly could hang both.
    std::thread waiter([&] {
      app_->drain_tasks();
      drained = true;
      // The iteration above may sleep until something happens. Setting drained wakes nobody, so
      // without this wakeup the loop could sleep on after the last command has finished; the flag
      // must be set first.
      g_main_context_wakeup(nullptr);
    });
    while (!drained) g_main_context_iteration(nullptr, TRUE);
    waiter.join();
  }

  // Building ---------------------------------------------------------------

  void build_web_context() {
    GRef<WebKitWebsiteDataManager> data;
    if (auto root = app_->data_root()) {
      auto base = (*root / "webview").string();
      auto cache = (*root / "webview-cache").string();
      data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                 cache.c_str(), nullptr));
    } else {
      // Without a data root the page still runs, but its web data is kept in memory and ends with
      // the process.
      data.reset(webkit_website_data_manager_new_ephemeral());
    }
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    // Marked secure, the schemes count as secure origins for WebKit, and with CORS enabled a page
    // on one scheme may fetch from the other, subject to the headers that serve_local_file()
    // sends.
    for (const char* scheme : {kUiScheme, kAssetScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(
        web_context_.get(), kUiScheme,
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_ui(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_.get(), kAssetScheme,
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_local_file(r); }, this,
        nullptr);
  }

  void build_web_view() {
    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Document start puts the bridge in place before the page's own scripts run, so they can call
    // it from their first line. Only the top frame gets it; a frame embedded in the page has no
    // bridge of its own.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler is registered, so that no message can arrive
    // while nobody listens. The part after the two colons selects one channel.
    g_signal_connect(content.get(), "script-message-received::kestrel", G_CALLBACK(+[](
        WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
      static_cast<Impl*>(self)->on_page_message(result);
    }), this);
    webkit_user_content_manager_register_script_message_handler(content.get(), kChannel);
    g_signal_connect(content.get(), "script-message-received::kestrelShown", G_CALLBACK(+[](
        WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
      static_cast<Impl*>(self)->show_window();
    }), this);
    webkit_user_content_manager_register_script_message_handler(content.get(), kShownChannel);
    // The context and the content manager can be set only while the view is constructed, hence
    // g_object_new with properties instead of setters afterwards.
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                             "user-content-manager", content.get(), nullptr));
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(+[](
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
      return keep_page_in_ui(decision, type);
    }), nullptr);
    // A page that cannot load reports nothing: show its error at once.
    g_signal_connect(web_view_, "load-failed", G_CALLBACK(+[](
        WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
      static_cast<Impl*>(self)->show_window();
      // FALSE leaves the failure to WebKit's default handling, which puts its error page into the
      // window just shown.
      return FALSE;
    }), this);
    connect_drag_and_drop();
  }

  // The size is fitted to the monitor before the window is first shown, and the minimum goes to
  // the window manager as a geometry hint. The window takes the view's reference as its container,
  // so web_view_ is valid only as long as the window is.
  void build_window() {
    const WindowConfig& w = context_.main_window();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    auto [work_width, work_height] = work_area_size();
    WindowFit fit = fit_to_work_area(w, work_width, work_height);
    gtk_window_set_default_size(window_, fit.width, fit.height);
    GdkGeometry hints{};
    hints.min_width = fit.min_width;
    hints.min_height = fit.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorated);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
      static_cast<Impl*>(self)->request_close();
      // TRUE stops GTK from destroying the window on its own; it goes only after request_close()
      // has led to an exit.
      return TRUE;
    }), this);
  }

  // The page may navigate only within the UI; new windows are never opened.
  static gboolean keep_page_in_ui(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the other decisions, such as those about a response, to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The slash belongs to the test: without it, an address whose host merely begins with the
    // window's own host name would pass as the UI.
    if (uri && std::string_view(uri).starts_with(std::string(http::kWindowOrigin) + "/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Schemes ----------------------------------------------------------------

  static void finish(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                     bool cross_origin) {
    // g_bytes_new copies the text, so the response may be read after this function's string is
    // gone. The stream holds its own reference to the copy, which is why this one can be dropped
    // right away.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    g_bytes_unref(data);
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    if (cross_origin) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(http::kWindowOrigin).c_str());
      // The response takes over the headers, so they are not released here.
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // An unknown path fails as not found and an asset that cannot be decoded as invalid data. The
  // content type follows from the key of the asset found, not from the address requested.
  void serve_ui(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = context_.assets && path ? context_.assets->find(path) : nullptr;
    if (!asset) return fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    auto bytes = decode_asset(*asset);
    if (!bytes) return fail(request, G_IO_ERROR_INVALID_DATA, bytes.error());
    finish(request, std::move(bytes).value(), content_type_for(asset->key), false);
  }

  // Undoes convertFileSrc(): for "/home/u/a.png" the path is "/%2Fhome%2Fu%2Fa.png", which loses
  // its first slash and is then unescaped to the absolute path. A path that arrives with plain
  // slashes loses its leading one as well and gets it back below, so both forms name the same
  // file.
  void serve_local_file(WebKitURISchemeRequest* request) {
    std::string path(webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "");
    if (path.starts_with("/")) path.erase(0, 1);
    std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(path.c_str(), nullptr), g_free);
    // An escape that cannot be decoded gives no text, and the request then becomes "/", which goes
    // through the same scope check as other paths.
    std::string requested = decoded ? decoded.get() : "";
    if (!requested.starts_with("/")) requested.insert(0, "/");
    auto root = app_->data_root();
    if (!root) return fail(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
    // The check has to see the decoded path, since "%2E%2E%2F" turns into "../" only there. From
    // here on the path it returns is used, not the one requested.
    auto file = asset_file_in_scope(*root, requested);
    if (!file) {
      return fail(request, file.error() == "not found" ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                  file.error());
    }
    GRef<GFile> gfile(g_file_new_for_path(file->c_str()));
    GError* error = nullptr;
    GRef<GFileInputStream> stream(g_file_read(gfile.get(), nullptr, &error));
    if (!stream) {
      std::string text = error ? error->message : "unreadable";
      if (error) g_error_free(error);
      return fail(request, G_IO_ERROR_NOT_FOUND, text);
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(*file, ec);
    // A length of -1 tells WebKit that the size is unknown; the file is then read until its stream
    // ends.
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), ec ? -1 : static_cast<gint64>(size)));
    http::StoredFileReply stored = http::stored_file_reply(content_type_for(file->string()));
    webkit_uri_scheme_response_set_content_type(response.get(), stored.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(http::kWindowOrigin).c_str());
    // Headers given here replace the response's own, its type among them:
    // without it a fetch of the file would see none.
    soup_message_headers_append(headers, "Content-Type", stored.content_type.c_str());
    for (const auto& [name, value] : stored.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Calls from the page ----------------------------------------------------

  void on_page_message(WebKitJavascriptResult* result) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    auto message = json::parse(text ? text.get() : "");
    if (!message) {
      log::warn(kLogTarget, "malformed bridge message: {}", message.error().text());
      // The page waits on the call's id: answer it when it can be read.
      auto id = json::find_top_level_scalar(text ? text.get() : "", "id");
      // Without this answer the promise in the page would stay pending, as settle() is what
      // removes it from the table.
      if (id && id->type() == json::Type::Int) {
        settle(id->as_int(), Answer{false, "invalid request: " + message.error().text()});
      }
      return;
    }
    const json::Value* id = member(*message, "id");
    const json::Value* cmd = member(*message, "cmd");
    if (!id || !id->is_integer() || !cmd || !cmd->is_string()) {
      return log::warn(kLogTarget, "bridge message without id or command");
    }
    const json::Value* args = member(*message, "args");
    dispatch(id->as_int(), cmd->as_string(), args ? *args : json::Value(json::Object{}));
  }

  // Chooses the thread: shell operations use GTK and stay here on the main thread, other commands
  // are spawned so that a slow one does not freeze the window. Either way the answer goes through
  // settle(), which is why the responder needs only the id.
  void dispatch(int64_t id, const std::string& name, json::Value args) {
    Responder responder([this, id](Answer a) { settle(id, a); });
    if (is_shell_operation(name)) return run_shell_operation(name, args, std::move(responder));
    auto call = std::make_shared<Call>(Call{name, std::move(args), std::move(responder)});
    app_->spawn([this, call] {
      // A false from invoke() means that no command has this name; the call is then failed here,
      // so that the page gets an error instead of waiting.
      if (!dispatcher_.invoke(*app_, *call)) call->responder.fail(command_not_found_text(call->name));
    });
  }

  // Shell operations run on the main thread, where this is called.
  void run_shell_operation(const std::string& name, const json::Value& args, Responder responder) {
    // Permission is checked before the name is looked at, so a refused operation gets the
    // refusal's text and no dialog appears.
    if (auto allowed = check_permission(name); !allowed) return responder.fail(allowed.error());
    const json::Value empty{json::Object{}};
    const json::Value* options = member(args, "options");
    // The two file dialogs read their settings from a nested "options" object, while the message
    // dialog reads them from the arguments directly. Missing options count as an empty object.
    if (name == "plugin:dialog|open") return open_file_dialog(options ? *options : empty, false, std::move(responder));
    if (name == "plugin:dialog|save") return open_file_dialog(options ? *options : empty, true, std::move(responder));
    if (name == "plugin:dialog|message") return show_message(args, std::move(responder));
    if (auto answer = window_query(name)) return responder.ok_json(*answer);
    responder.fail(command_not_found_text(name));
  }

  // Gives the answer as JSON text, or nullopt for a name that is no query. GTK measures in logical
  // pixels and the page is told device pixels: a view of 1280x800 at scale 2 is reported as
  // 2560x1600. The inner size is that of the view, the outer size what GTK gives for the window.
  std::optional<std::string> window_query(const std::string& name) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    auto size_json = [scale](int w, int h) { return fmt::format("{{\"width\":{},\"height\":{}}}", w * scale, h * scale); };
    if (name == "plugin:window|inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(web_view_), &a);
      return size_json(a.width, a.height);
    }
    if (name == "plugin:window|outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      return size_json(w, h);
    }
    if (name == "plugin:window|scale_factor") return fmt::format("{}", scale);
    if (name == "plugin:window|title") return json_string(gtk_window_get_title(window_));
    if (name == "plugin:window|is_maximized") return gtk_window_is_maximized(window_) ? "true" : "false";
    if (name == "plugin:window|is_visible") return gtk_widget_get_visible(GTK_WIDGET(window_)) ? "true" : "false";
    if (name == "plugin:window|is_focused") return gtk_window_is_active(window_) ? "true" : "false";
    if (name == "plugin:window|is_resizable") return gtk_window_get_resizable(window_) ? "true" : "false";
    if (name == "plugin:app|name") return json_string(context_.config.identity.product_name);
    if (name == "plugin:app|version") return json_string(context_.config.identity.version);
    if (name == "plugin:app|identifier") return json_string(context_.config.identity.identifier);
    return std::nullopt;
  }

  // Allocated for each dialog and owned by its signal connection, whose destroy function deletes
  // it. So it lasts until the response has been answered and is freed with the dialog.
  struct DialogReply {
    Responder responder;
    bool multiple = false;
  };

  // Shows the chooser and returns at once; the call is answered later from the response signal, so
  // the main loop goes on serving the page and other commands. The answer is the chosen path or
  // paths, and null for any response but accept. While closing, null is given without a dialog.
  void open_file_dialog(const json::Value& options, bool save, Responder responder) {
    if (closing_) return responder.ok_json("null");
    bool directory = bool_member(options, "directory");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = text_member(options, "title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK does not support selecting several files in save mode, so "multiple" counts only when
    // opening. "directory" is likewise ignored for a save.
    bool multiple = !save && bool_member(options, "multiple");
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto start = text_member(options, "defaultPath"); !start.empty()) {
      // An existing folder is opened as the starting place; any other path is handed over as a
      // file to select.
      if (std::filesystem::is_directory(start)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
      else gtk_file_chooser_set_filename(chooser, start.c_str());
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* reply = new DialogReply{std::move(responder), multiple};
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
      auto* r = static_cast<DialogReply*>(data);
      r->responder.ok_json(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(d), r->multiple) : "null");
      gtk_widget_destroy(GTK_WIDGET(d));
    }), reply, [](gpointer data, GClosure*) { delete static_cast<DialogReply*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  }

  // Gives JSON: null when nothing was chosen, one string in single mode, and an array in multiple
  // mode even for one file, so "/a" gives "/a" or ["/a"]. GTK hands over both the list and its
  // names, so each name is freed after it is copied and the list after the loop.
  static std::string chosen_paths(GtkFileChooser* chooser, bool multiple) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    std::vector<std::string> paths;
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (paths.empty()) return "null";
    if (!multiple) return json_string(paths.front());
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + json_string(paths[i]);
    return out + "]";
  }

  // Answers true only for the OK button; Escape or closing the dialog gives false. A kind other
  // than "error" or "warning" is shown as information. While closing, the answer is false without
  // a dialog.
  void show_message(const json::Value& args, Responder responder) {
    if (closing_) return responder.ok_json("false");
    std::string kind = text_member(args, "kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    bool ask = text_member(args, "buttons") == "OkCancel" || text_member(args, "buttons") == "YesNo";
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type,
                                               ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               text_member(args, "message").c_str());
    // A missing title falls back to the product's name, while a title given as an empty string
    // leaves the dialog's title unset.
    if (auto title = text_member(args, "title", context_.config.identity.product_name); !title.empty()) {
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    }
    auto* reply = new DialogReply{std::move(responder), false};
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
      static_cast<DialogReply*>(data)->responder.ok_json(response == GTK_RESPONSE_OK ? "true" : "false");
      gtk_widget_destroy(GTK_WIDGET(d));
    }), reply, [](gpointer data, GClosure*) { delete static_cast<DialogReply*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  }

  // Clipboard (called on a worker thread) -----------------------------------

  Result<platform::FileList, std::string> read_clipboard_files() {
    auto result = std::make_shared<std::promise<platform::FileList>>();
    auto future = result->get_future();
    on_main([this, result] {
      if (closing_) return result->set_value({});
      request_clipboard_target(result, "x-special/gnome-copied-files");
    });
    if (future.wait_for(kClipboardWait) != std::future_status::ready) return platform::FileList{};
    return future.get();
  }

  struct ClipboardRequest {
    std::shared_ptr<std::promise<platform::FileList>> result;
    bool gnome_format;
  };

  // Some owners answer every target with the same uri-list: a copied-files
  // answer without its "copy" or "cut" line is taken as not offered, and the
  // uri-list is asked for.
  static void request_clipboard_target(std::shared_ptr<std::promise<platform::FileList>> result, const char* target) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Any target but the uri-list counts as the copied-files format. The fallback request
    // therefore has gnome_format false and cannot fall back again, so there are at most two
    // requests.
    auto* request = new ClipboardRequest{std::move(result), std::string_view(target) != "text/uri-list"};
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern(target, FALSE),
        [](GtkClipboard*, GtkSelectionData* data, gpointer raw) {
          // Takes over the request, so it is freed on each way out. A missing or empty selection
          // becomes an empty text and is parsed like any other.
          std::unique_ptr<ClipboardRequest> r(static_cast<ClipboardRequest*>(raw));
          const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
          gint length = data ? gtk_selection_data_get_length(data) : -1;
          std::string_view text = bytes && length > 0
                                      ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
                                      : std::string_view();
          if (r->gnome_format) {
            if (auto files = platform::files_from_gnome_copied_files(text)) return r->result->set_value(std::move(*files));
            return request_clipboard_target(std::move(r->result), "text/uri-list");
          }
          r->result->set_value(platform::files_from_uri_list(text));
        },
        request);
  }

  // Drag and drop of files from outside --------------------------------------

  struct DragState {
    bool inside = false;
    bool dropping = false;
    bool have_paths = false;
    guint pending_leave = 0;
    double x = 0, y = 0;
  };

  static bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      // Atoms are interned, so equal names give the same pointer and comparing pointers is enough.
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  // An enter or a drop carries the list's paths, and what was left out of it.
  void emit_drag(std::string_view type, const platform::FileList* files) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(web_view_));
    std::string payload;
    json::Writer out(payload);
    out.begin_object();
    out.key("type");
    out.string(type);
    if (files) {
      out.key("paths");
      records::Kind<std::vector<std::string>>::write(out, files->paths);
      out.key("leftOut");
      records::Kind<std::vector<platform::LeftOutEntry>>::write(out, files->left_out);
      out.key("overLimit");
      out.u64(files->over_limit);
    }
    // A leave has no position. Others are scaled like the window sizes: a pointer at 10,20 with
    // scale 2 is sent as x 20 and y 40.
    if (type != "leave") {
      out.key("position");
      out.raw(fmt::format("{{\"x\":{},\"y\":{}}}", drag_.x * scale, drag_.y * scale));
    }
    out.end_object();
    emit(kDragDropEvent, std::move(payload));
  }

  // The id is cleared with the source, because GLib complains when a source that is already gone
  // is removed again.
  void cancel_pending_leave() {
    if (drag_.pending_leave) g_source_remove(drag_.pending_leave);
    drag_.pending_leave = 0;
  }

  void connect_drag_and_drop() {
    // With file_drop off no handler is connected, and drags are left to WebKit and the page.
    if (!context_.main_window().file_drop) return;
    g_signal_connect(web_view_, "drag-motion", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y,
                                                             guint time, gpointer self) -> gboolean {
      return static_cast<Impl*>(self)->on_drag_motion(w, c, x, y, time);
    }), this);
    g_signal_connect(web_view_, "drag-drop", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y,
                                                           guint time, gpointer self) -> gboolean {
      return static_cast<Impl*>(self)->on_drag_drop(w, c, x, y, time);
    }), this);
    g_signal_connect(web_view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
                       static_cast<Impl*>(self)->on_drag_data(w, c, data, time);
                     }), this);
    g_signal_connect(web_view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint, gpointer self) {
      static_cast<Impl*>(self)->on_drag_leave(c);
    }), this);
  }

  // The first motion starts a fresh state and asks the source for its list; "enter" is sent only
  // when on_drag_data() has it, and "over" only after that, so the page does not see an "over"
  // before its "enter". A drag without files returns FALSE and is left to WebKit.
  gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
    if (!carries_files(context)) return FALSE;
    // A pointer that comes back before the idle callback has run continues the same drag, so the
    // page sees neither a leave nor a second enter.
    cancel_pending_leave();
    drag_.x = x;
    drag_.y = y;
    if (!drag_.inside) {
      drag_ = DragState{.inside = true, .x = static_cast<double>(x), .y = static_cast<double>(y)};
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (drag_.have_paths) {
      emit_drag("over", nullptr);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // Asks for the list again, as the "drop" event carries its own paths and the earlier request may
  // not have been answered yet. The leave that GTK reported just before is cancelled here.
  // Returning TRUE accepts the drop, which obliges this side to call gtk_drag_finish();
  // on_drag_data() does so.
  gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
    if (!carries_files(context)) return FALSE;
    cancel_pending_leave();
    drag_.inside = true;
    drag_.dropping = true;
    drag_.x = x;
    drag_.y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  void on_drag_data(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint time) {
    if (!drag_.inside) return;
    // Keeps WebKit's own handler from treating the same data as a drop into the page. Data for a
    // drag not tracked here has already returned above and still reaches it.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    gint length = gtk_selection_data_get_length(data);
    auto files = bytes && length > 0 ? platform::files_from_uri_list(std::string_view(
                                           reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)))
                                     : platform::FileList{};
    if (drag_.dropping) {
      emit_drag("drop", &files);
      // Success is TRUE and delete is FALSE: the source learns that the drop was taken and is not
      // asked to remove its files.
      gtk_drag_finish(context, TRUE, FALSE, time);
      drag_ = DragState{};
    } else if (!drag_.have_paths) {
      drag_.have_paths = true;
      emit_drag("enter", &files);
    }
  }

  // GTK reports a leave before every drop as well; the leave is sent only
  // when no drop follows it.
  void on_drag_leave(GdkDragContext* context) {
    if (!drag_.inside || drag_.dropping || !carries_files(context)) return;
    cancel_pending_leave();
    // Put off to an idle callback because a drop follows its leave directly: on_drag_drop() then
    // cancels this before it can run. When the pointer has really left, nothing cancels it and the
    // event goes out.
    drag_.pending_leave = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* host = static_cast<Impl*>(self);
          host->drag_.pending_leave = 0;
          if (!host->drag_.dropping) {
            host->emit_drag("leave", nullptr);
            host->drag_ = DragState{};
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Both are borrowed from the caller of WindowHost::create() and must outlive the host.
  const AppContext& context_;
  const Dispatcher& dispatcher_;
  GRef<WebKitWebContext> web_context_;
  WebKitWebView* web_view_ = nullptr;  // owned by window_
  GtkWindow* window_ = nullptr;
  DragState drag_;  // main thread only
  std::function<void()> on_exit_;
  // Also tells that an exit has begun: request_exit() sets it once, and the close dialog and run()
  // check it.
  std::optional<int> exit_code_;      // main thread only
  bool shown_ = false;                // main thread only
  bool asking_close_ = false;         // main thread only
  guint close_wait_ = 0;              // main thread only
  GtkWidget* close_dialog_ = nullptr; // main thread only
  // Shared by the close questions and cancelled only in the destructor; a cancelled one stays
  // cancelled, so it cannot serve for stopping a single question.
  GRef<GCancellable> close_question_{g_cancellable_new()};
  guint show_fallback_ = 0;           // main thread only
  std::atomic<bool> closing_{false};  // set once the event loop has ended
  // Declared last and so destroyed first, while the members that its hooks reach through this
  // pointer still exist.
  std::unique_ptr<AppHandle> app_;

  friend class WindowHost;
};

Result<std::unique_ptr<WindowHost>, std::string> WindowHost::create(const AppContext& context,
                                                                    const Dispatcher& dispatcher) {
  // Unlike gtk_init(), this returns false when there is no display instead of ending the process,
  // so the caller gets an error text. The calling thread becomes GTK's main thread and is the one
  // that must call run().
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  auto impl = std::make_unique<Impl>(context, dispatcher);
  impl->build();
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
WindowHost::~WindowHost() = default;
AppHandle& WindowHost::app() { return impl_->app(); }
GtkWindow* WindowHost::window() { return impl_->window(); }
WebKitWebView* WindowHost::web_view() { return impl_->web_view(); }
int WindowHost::run(const std::function<void()>& on_exit) { return impl_->run(on_exit); }

}  // namespace kw::shell
