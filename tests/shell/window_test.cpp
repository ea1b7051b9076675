// The real window under a virtual display: the embedded page loads with no
// network, calls a command through the bridge, receives an emitted event,
// and a screenshot is kept as a test artefact.
#include "shell/window_host.h"

#include <chrono>
#include <fstream>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "commands/page_store.h"
#include "commands/registry.h"
#include "host_test_support.h"
#include "platform/fatal_dialog.h"
#include "platform/message_box.h"
#include "shell/platform_server.h"

// Last: Xlib's macros (Status, None, Bool) must not reach the headers above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace kw::shell {
namespace {

namespace fs = std::filesystem;

struct EchoPayload {
  std::string text;
  static constexpr std::string_view record_name = "EchoPayload";
  static auto fields() { return std::tuple{records::field("text", &EchoPayload::text)}; }
};

TEST(WindowSize, FitsTheWorkArea) {
  WindowConfig config;
  config.width = 1600;
  config.height = 960;
  config.min_width = 1200;
  config.min_height = 720;
  struct Case {
    const char* name;
    int work_width, work_height;
    WindowFit expected;
  } cases[] = {
      {"large screen", 2560, 1400, {1600, 960, 1200, 720}},
      {"exactly the size", 1600, 960, {1600, 960, 1200, 720}},
      {"laptop with a panel", 1366, 728, {1366, 728, 1200, 720}},
      {"smaller than the minimum", 1024, 600, {1024, 600, 1024, 600}},
      {"unknown work area", 0, 0, {1600, 960, 1200, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFit fit = fit_to_work_area(config, c.work_width, c.work_height);
    EXPECT_EQ(fit.width, c.expected.width);
    EXPECT_EQ(fit.height, c.expected.height);
    EXPECT_EQ(fit.min_width, c.expected.min_width);
    EXPECT_EQ(fit.min_height, c.expected.min_height);
  }
}

// Evaluates a script in the page and spins the main loop until its value
// (as text) is there.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Pending {
    bool done = false;
    std::string value;
  } pending;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          p->value = text;
          g_free(text);
          g_object_unref(value);
        } else {
          p->value = std::string("error: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return pending.value;
}

bool spin_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_usleep(20000);
  }
  return ready();
}

void save_snapshot(WebKitWebView* view, const fs::path& file) {
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } pending;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        p->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  ASSERT_NE(pending.surface, nullptr);
  fs::create_directories(file.parent_path());
  EXPECT_EQ(cairo_surface_write_to_png(pending.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(pending.surface);
}

// A fresh data folder has no signed-in account: the page's first screen is the sign-in gate.
void wait_for_sign_in_gate(WebKitWebView* view) {
  EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(!!document.querySelector('[data-testid=login-gate]'))") == "true"; }));
}

// "test_note": what the page's close guard saved, in the order it came.
void add_note_command(Dispatcher& dispatcher, std::vector<std::string>& notes) {
  dispatcher.add(command(
      "test_note", Mode::Sync, [&notes](const std::string& text) { notes.push_back(text); }, arg<std::string>("text")));
}

// The message dialog shown over the window, or null.
GtkWidget* shown_message_dialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !found; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(toplevels);
  return found;
}

std::string message_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A picture of a native window as the screen shows it.
void save_window_picture(GtkWidget* widget, const fs::path& file) {
  GdkWindow* window = gtk_widget_get_window(widget);
  ASSERT_NE(window, nullptr);
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  ASSERT_NE(picture, nullptr);
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
}

class Window : public ::testing::Test {
 protected:
  // In the build tree: the web engine's storage process may still write
  // into the profile after a test has removed it.
  test::ScratchDir data{KW_TEST_SCRATCH};
  test::ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
};

TEST_F(Window, ShowsTheEmbeddedPageAndCarriesCommandsAndEvents) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  Dispatcher dispatcher;
  commands::register_all_commands(dispatcher);
  dispatcher.add(command(
      "test_emit_event", Mode::Sync, [](AppHandle& app, const std::string& text) { app.emit("kw-test-event", EchoPayload{text}); },
      app(), arg<std::string>("text")));
  auto host = WindowHost::create(*context, dispatcher);
  ASSERT_TRUE(host) << host.error();
  WebKitWebView* view = (*host)->web_view();

  std::vector<std::string> loads;
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer out) {
                     static_cast<std::vector<std::string>*>(out)->push_back(webkit_web_resource_get_uri(resource));
                   }),
                   &loads);

  struct Scenario {
    WindowHost* host;
    WebKitWebView* view;
    std::vector<std::string>* loads;
  } scenario{host->get(), view, &loads};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        // A fresh data folder has no signed-in account: the first screen is the sign-in gate.
        auto gate = [&] { return evaluate(s->view, "String(!!document.querySelector('[data-testid=login-gate]'))"); };
        EXPECT_TRUE(spin_until([&] { return gate() == "true"; })) << "sign-in gate: " << gate();
        EXPECT_EQ(evaluate(s->view, "document.title"), "Kestrelwin - AI 驱动的批量办公文件助手");

        evaluate(s->view,
                 "window.__kestrel.listen('kw-test-event', (e) => { window.__got = e; })"
                 ".then(() => window.__kestrel.invoke('test_emit_event', { text: '你好' }))"
                 ".then((r) => { window.__answer = r; }); 0");
        EXPECT_TRUE(spin_until([&] { return evaluate(s->view, "JSON.stringify(window.__got ?? null)") != "null"; }));
        EXPECT_EQ(evaluate(s->view, "JSON.stringify([window.__got.event, window.__got.payload, window.__answer])"),
                  R"(["kw-test-event",{"text":"你好"},null])");

        evaluate(s->view,
                 "window.__kestrel.invoke('plugin:window|set_size', {}).catch((e) => { window.__refused = e; });"
                 "window.__kestrel.invoke('no_such_command', {}).catch((e) => { window.__unknown = e; });"
                 "window.__kestrel.invoke('plugin:window|inner_size').then((s) => { window.__size = s; }); 0");
        EXPECT_TRUE(spin_until([&] {
          return evaluate(s->view, "String(!!(window.__refused && window.__unknown && window.__size))") == "true";
        }));
        EXPECT_EQ(evaluate(s->view, "window.__refused"), "Command plugin:window|set_size not allowed by ACL");
        EXPECT_EQ(evaluate(s->view, "window.__unknown"), "Command no_such_command not found");
        EXPECT_EQ(evaluate(s->view, "String(window.__size.width >= 1200 && window.__size.height >= 700)"), "true");

        evaluate(s->view, "window.confirm('删除这些文件?').then((answer) => { window.__confirmed = answer; }); 0");
        std::string asked;
        EXPECT_TRUE(spin_until([&] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* w = toplevels; w; w = w->next) {
            if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
            gchar* text = nullptr;
            g_object_get(w->data, "text", &text, nullptr);
            asked = text ? text : "";
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
          }
          g_list_free(toplevels);
          return !asked.empty();
        }));
        EXPECT_EQ(asked, "删除这些文件?");
        EXPECT_TRUE(spin_until([&] { return evaluate(s->view, "String(window.__confirmed)") == "true"; }));

        int width = 0, height = 0;
        gtk_window_get_size(s->host->window(), &width, &height);
        EXPECT_EQ(width, 1600);
        EXPECT_EQ(height, 960);
        save_snapshot(s->view, fs::path(KW_TEST_ARTIFACTS) / "window.png");
        gtk_window_resize(s->host->window(), 300, 200);
        spin_until([] { return false; }, std::chrono::seconds(1));
        gtk_window_get_size(s->host->window(), &width, &height);
        EXPECT_GE(width, 1200);
        EXPECT_GE(height, 720);

        // Five seconds after start the page asks the platform server for a
        // device session; on a slow machine the test is still running then.
        const std::string platform = shell::configured_platform_base() + "/api/";
        for (const auto& uri : *s->loads) {
          EXPECT_TRUE(uri.starts_with("kestrel://localhost/") || uri.starts_with(platform)) << uri;
        }
        s->host->app().request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &scenario);
  bool exit_path_ran = false;
  EXPECT_EQ((*host)->run([&] { exit_path_ran = true; }), 0);
  EXPECT_TRUE(exit_path_ran);
  // The page, its script and its style sheet, all from the embedded assets.
  EXPECT_GE(loads.size(), 3u);
}

// The window is mapped only once the page has something to show: whenever
// it is seen visible, the sign-in gate is already in the page. A page that
// reports nothing for four seconds gets the window shown anyway (a slow
// machine must not be left with no window), so only sightings before that
// fallback count.
TEST_F(Window, StaysHiddenUntilThePageShowsTheSignInGate) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  Dispatcher dispatcher;
  commands::register_all_commands(dispatcher);
  auto host = WindowHost::create(*context, dispatcher);
  ASSERT_TRUE(host) << host.error();

  struct Scenario {
    WindowHost* host;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int hidden_polls = 0;
    bool visible_before_gate = false;
    bool shown = false;
  } scenario{host->get()};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        GtkWidget* window = GTK_WIDGET(s->host->window());
        auto gate = [&] {
          return evaluate(s->host->web_view(), "String(!!document.querySelector('[data-testid=login-gate]'))");
        };
        s->shown = spin_until([&] {
          // Visibility first: a window seen visible must find the gate already there.
          bool visible = gtk_widget_get_mapped(window);
          bool gate_there = gate() == "true";
          bool before_fallback = std::chrono::steady_clock::now() - s->start < std::chrono::milliseconds(3500);
          if (visible && !gate_there && before_fallback) s->visible_before_gate = true;
          if (!visible) ++s->hidden_polls;
          return visible && gate_there;
        });
        s->host->app().request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &scenario);
  EXPECT_EQ((*host)->run([] {}), 0);
  EXPECT_TRUE(scenario.shown) << "the window never showed the sign-in gate";
  EXPECT_FALSE(scenario.visible_before_gate);
  // The page takes a while to start: the window was seen hidden meanwhile.
  EXPECT_GT(scenario.hidden_polls, 0);
}

// A page that never renders content still gets its window: at once when it
// cannot load, after the fallback delay when it loads but stays empty.
TEST_F(Window, ABrokenPageStillShowsItsWindow) {
  // "<!doctype html><title>blank</title><body></body>" as one Brotli stream.
  static constexpr uint8_t kBlankPage[] = {0xa1, 0x78, 0x01, 0xc0, 0x22, 0xf5, 0xc2, 0x03, 0x1b, 0x70,
                                           0xe0, 0x50, 0x03, 0x3d, 0xd2, 0xe0, 0x90, 0x03, 0xfa, 0xae,
                                           0x71, 0xcc, 0xf5, 0x92, 0x66, 0x63, 0xe1, 0x59, 0x13};
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const std::string page_key = "/" + context->main_window().page;
  struct Case {
    const char* name;
    std::vector<EmbeddedAsset> assets;
  } cases[] = {
      {"the page cannot load", {}},
      {"the page loads and stays empty", {{page_key, std::span<const uint8_t>(kBlankPage)}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetTable assets(c.assets);
    AppContext broken = *context;
    broken.assets = &assets;
    Dispatcher dispatcher;
    auto host = WindowHost::create(broken, dispatcher);
    ASSERT_TRUE(host) << host.error();
    struct Scenario {
      WindowHost* host;
      bool shown = false;
    } scenario{host->get()};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Scenario*>(data);
          s->shown = spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(s->host->window())); },
                                std::chrono::seconds(20));
          s->host->app().request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &scenario);
    EXPECT_EQ((*host)->run([] {}), 0);
    EXPECT_TRUE(scenario.shown);
  }
}

// The close button awaits the close guard the page set: the guard may keep
// the window open, and the window closes only once the guard's work (the
// open document's save) is done. A guard that never answers is not waited
// for twice: the second press closes.
TEST_F(Window, TheCloseButtonAwaitsThePagesGuard) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  struct Case {
    const char* name;
    const char* guard;
    std::vector<std::string> notes;  // what the guard wrote before the window closed
    bool asks_to_close = false;      // the second press ends with the person asked
    bool answers_while_asked = false;  // the page's answer, not the person's, then closes the window
  } cases[] = {
      {"a guard that keeps the window open once, then saves and lets it close",
       "let asked = 0; window.__kestrel.setCloseGuard(async () => {"
       " window.__asked = ++asked; if (asked === 1) return false;"
       " await new Promise((resolve) => setTimeout(resolve, 300));"
       " await window.__kestrel.invoke('test_note', { text: 'saved before closing' }); return true; }); 0",
       {"saved before closing"}},
      {"a guard that never answers",
       // Held by the page: a promise nobody holds is collected, which answers the call with an error.
       "window.__kestrel.setCloseGuard(() => { window.__asked = 1; window.__never = new Promise(() => {});"
       " return window.__never; }); 0",
       {},
       true},
      {"a guard that answers while the person is asked",
       "window.__kestrel.setCloseGuard(async () => { window.__asked = 1;"
       " await new Promise((resolve) => { window.__answer = resolve; });"
       " await window.__kestrel.invoke('test_note', { text: 'saved late' }); return true; }); 0",
       {"saved late"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    Dispatcher dispatcher;
    commands::register_page_store_commands(dispatcher);  // the page's start reads its store
    add_note_command(dispatcher, notes);
    auto host = WindowHost::create(*context, dispatcher);
    ASSERT_TRUE(host) << host.error();
    struct Scenario {
      WindowHost* host;
      const char* guard;
      bool asks_to_close;
      bool answers_while_asked;
      bool exited = false;
      bool stayed_open = false;
      std::string asked;
    } scenario{host->get(), c.guard, c.asks_to_close, c.answers_while_asked, false, false, ""};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Scenario*>(data);
          WebKitWebView* view = s->host->web_view();
          wait_for_sign_in_gate(view);
          evaluate(view, s->guard);
          gtk_window_close(s->host->window());
          EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(window.__asked)") == "1"; }));
          spin_until([] { return false; }, std::chrono::seconds(1));
          s->stayed_open = !s->exited;
          gtk_window_close(s->host->window());
          if (!s->asks_to_close) return G_SOURCE_REMOVE;
          // No answer comes: the window waits, then asks whether to close without one.
          EXPECT_TRUE(spin_until([] { return shown_message_dialog() != nullptr; }));
          EXPECT_FALSE(s->exited);
          if (GtkWidget* dialog = shown_message_dialog()) {
            s->asked = message_text(dialog);
            spin_until([] { return false; }, std::chrono::seconds(1));
            save_window_picture(dialog, fs::path(KW_TEST_ARTIFACTS) / "window-close-unanswered.png");
            if (!s->answers_while_asked) {
              gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
              return G_SOURCE_REMOVE;
            }
            evaluate(view, "window.__answer(); 0");
            EXPECT_TRUE(spin_until([&] { return s->exited; }));
            EXPECT_EQ(shown_message_dialog(), nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        &scenario);
    EXPECT_EQ((*host)->run([&] { scenario.exited = true; }), 0);
    EXPECT_TRUE(scenario.stayed_open);
    EXPECT_TRUE(scenario.exited);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(scenario.asked, c.asks_to_close ? "页面还在保存正在编辑的文字,尚未回应。现在关闭,还没有写入文件的文字可能丢失。" : "");
  }
}

// A page kept busy (a long script) cannot answer the close button: a second
// press, whenever it comes, waits for the page's save instead of cutting it
// short, and no question is asked when the answer comes.
TEST_F(Window, ASecondCloseWaitsForTheSaveOfABusyPage) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  struct Case {
    const char* name;
    std::chrono::milliseconds between_presses;
  } cases[] = {
      {"the second press 600 ms after the first", std::chrono::milliseconds(600)},
      {"both presses in one turn of the main loop", std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    Dispatcher dispatcher;
    commands::register_page_store_commands(dispatcher);  // the page's start reads its store
    add_note_command(dispatcher, notes);
    auto host = WindowHost::create(*context, dispatcher);
    ASSERT_TRUE(host) << host.error();
    struct Scenario {
      WindowHost* host;
      std::chrono::milliseconds between;
      bool exited = false;
      bool asked = false;
    } scenario{host->get(), c.between_presses, false, false};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Scenario*>(data);
          WebKitWebView* view = s->host->web_view();
          wait_for_sign_in_gate(view);
          // The page's guard saves the typed line as the editor's does: a command, then its answer.
          evaluate(view,
                   "window.__kestrel.setCloseGuard(async () => {"
                   " await window.__kestrel.invoke('test_note', { text: 'the typed line' }); return true; }); 0");
          // Sent before the close question, so the page runs it first and answers late.
          webkit_web_view_evaluate_javascript(view, "{ const t = Date.now(); while (Date.now() - t < 3000) {} } 0", -1,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
          gtk_window_close(s->host->window());
          if (s->between.count() > 0) {
            auto until = std::chrono::steady_clock::now() + s->between;
            spin_until([&] { return std::chrono::steady_clock::now() >= until; });
          }
          gtk_window_close(s->host->window());
          // A question here would wait for a person: answer it, so that the test ends and says so.
          spin_until([&] { return s->exited || shown_message_dialog() != nullptr; });
          if (GtkWidget* dialog = shown_message_dialog()) {
            s->asked = true;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
          }
          return G_SOURCE_REMOVE;
        },
        &scenario);
    EXPECT_EQ((*host)->run([&] { scenario.exited = true; }), 0);
    EXPECT_TRUE(scenario.exited);
    EXPECT_FALSE(scenario.asked);
    EXPECT_EQ(notes, std::vector<std::string>{"the typed line"});
  }
}

// Moves the pointer and its first button as a person would, through the
// display server, so that the drag runs the real protocol between windows.
class Pointer {
 public:
  Pointer() : display_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {}
  void move_to(int x, int y) { send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }); }
  void press() { send([&] { XTestFakeButtonEvent(display_, 1, True, CurrentTime); }); }
  void release() { send([&] { XTestFakeButtonEvent(display_, 1, False, CurrentTime); }); }

 private:
  template <class F>
  void send(F&& event) {
    event();
    XFlush(display_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    spin_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
  Display* display_;
};

// A window of this test that offers `list` as a text/uri-list when dragged.
struct DragSource {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* area = gtk_event_box_new();
  std::string list;

  explicit DragSource(std::string text) : list(std::move(text)) {
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 1700, 100);
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                                             guint, gpointer self) {
      const auto& text = static_cast<DragSource*>(self)->list;
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
    }), this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }
};

// Another program's list dropped on the window reaches the page bounded: an
// entry of 50 MB is refused, not decoded, and named with its size; a file on
// another host is not taken for a local one; the local entry comes through.
TEST_F(Window, ADroppedListIsBoundedAndKeepsOtherHostsFilesOut) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  Dispatcher dispatcher;
  commands::register_page_store_commands(dispatcher);  // the page's start reads its store
  auto host = WindowHost::create(*context, dispatcher);
  ASSERT_TRUE(host) << host.error();
  std::string huge = "file:///" + std::string(50u << 20, 'a');
  struct Scenario {
    WindowHost* host;
    std::string list;
    std::string drop;
  } scenario{host->get(), huge + "\r\nfile://fileserver/home/me/passwords.txt\r\nfile:///tmp/%E6%96%87.md\r\n", ""};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        WebKitWebView* view = s->host->web_view();
        wait_for_sign_in_gate(view);
        evaluate(view,
                 "window.__kestrel.listen('kw-drag-drop', (e) => {"
                 " if (e.payload.type === 'drop') window.__drop = e.payload; }); 0");
        DragSource source(s->list);
        EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(source.area) && gtk_widget_get_mapped(GTK_WIDGET(view)); }));
        int sx = 0, sy = 0, tx = 0, ty = 0;
        gdk_window_get_origin(gtk_widget_get_window(source.area), &sx, &sy);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &tx, &ty);
        Pointer pointer;
        pointer.move_to(sx + 100, sy + 100);
        pointer.press();
        for (int step = 1; step <= 20; ++step) {
          pointer.move_to(sx + 100 + (tx + 400 - sx - 100) * step / 20, sy + 100 + (ty + 400 - sy - 100) * step / 20);
        }
        pointer.move_to(tx + 402, ty + 402);
        pointer.release();
        EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(window.__drop !== undefined)") == "true"; }));
        s->drop = evaluate(view,
                           "JSON.stringify([window.__drop.paths, window.__drop.overLimit,"
                           " window.__drop.leftOut.map((l) => [l.reason, l.entry.length < 300,"
                           " l.entry.startsWith('file:///aaa') || l.entry, l.entry.includes('(52428808 bytes)')])])");
        s->host->app().request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &scenario);
  EXPECT_EQ((*host)->run([] {}), 0);
  EXPECT_EQ(scenario.drop, R"([["/tmp/文.md"],0,[["too-long",true,true,true],)"
                           R"(["not-local",true,"file://fileserver/home/me/passwords.txt",false]]])");
}

// An owner such as xclip answers every target, the copied-files one too,
// with its plain uri-list: the list is read all the same, without the files
// of another host.
TEST_F(Window, AClipboardOwnerThatAnswersEveryTargetWithAUriListIsRead) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  test::ScratchDir scratch{KW_TEST_SCRATCH};
  fs::path list = scratch.path() / "list";
  std::ofstream(list) << "file:///tmp/a.md\r\nfile://fileserver/home/me/passwords.txt\r\nfile:///tmp/%E6%96%87.md\r\n";
  Dispatcher dispatcher;
  commands::register_all_commands(dispatcher);
  auto host = WindowHost::create(*context, dispatcher);
  ASSERT_TRUE(host) << host.error();
  // In the foreground, so that this test ends the owner it started.
  std::string list_path = list.string();
  const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", list_path.c_str(), nullptr};
  GPid owner = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                            &owner, &error))
      << (error ? error->message : "");
  struct Scenario {
    WindowHost* host;
    std::string answer;
  } scenario{host->get(), ""};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        WebKitWebView* view = s->host->web_view();
        wait_for_sign_in_gate(view);
        // The owner may not hold the clipboard yet when the page first asks.
        auto read = [&] {
          evaluate(view,
                   "window.__files = undefined; window.__kestrel.invoke('read_clipboard_files')"
                   ".then((r) => { window.__files = JSON.stringify(r); }, (e) => { window.__files = 'failed: ' + e; }); 0");
          spin_until([&] { return evaluate(view, "String(window.__files !== undefined)") == "true"; });
          return evaluate(view, "String(window.__files)");
        };
        spin_until([&] {
          s->answer = read();
          return s->answer.find("a.md") != std::string::npos;
        });
        s->host->app().request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &scenario);
  EXPECT_EQ((*host)->run([] {}), 0);
  kill(owner, SIGTERM);
  waitpid(owner, nullptr, 0);
  g_spawn_close_pid(owner);
  EXPECT_EQ(scenario.answer,
            R"({"paths":["/tmp/a.md","/tmp/文.md"],"leftOut":[{"entry":"file://fileserver/home/me/passwords.txt",)"
            R"("reason":"not-local"}],"overLimit":0})");
}

// Runs the real window once: waits for the page, evaluates `script` (a
// promise of a text), returns its answer and closes the window.
std::string run_window_once(const AppContext& context, const std::string& script) {
  // Only the page store's commands: the page's other start-up calls are
  // answered at once, so none is still running when the window closes and
  // the next one opens.
  Dispatcher dispatcher;
  commands::register_page_store_commands(dispatcher);
  auto host = WindowHost::create(context, dispatcher);
  EXPECT_TRUE(host) << host.error();
  if (!host) return "";
  struct Scenario {
    WindowHost* host;
    const std::string* script;
    std::string answer;
  } scenario{host->get(), &script, ""};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        WebKitWebView* view = s->host->web_view();
        wait_for_sign_in_gate(view);
        evaluate(view, "window.__answer = undefined; Promise.resolve().then(() => " + *s->script +
                           ").then((v) => { window.__answer = String(v); }, (e) => { window.__answer = 'failed: ' + e; }); 0");
        EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(window.__answer !== undefined)") == "true"; }));
        s->answer = evaluate(view, "window.__answer");
        s->host->app().request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &scenario);
  EXPECT_EQ((*host)->run([] {}), 0);
  return scenario.answer;
}

// A person's settings and conversations, which the page keeps through the
// program (the page store in the data folder), are there again when the
// program starts next.
TEST_F(Window, KeepsThePagesValuesAcrossRestarts) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const std::string write =
      "Promise.all([['settings', '设置'], ['conversations', '对话']].map(([area, content]) =>"
      " window.__kestrel.invoke('page_store_write', { area, puts: [{ key: 'kw-restart-test', content }] })))"
      ".then(() => 'written')";
  const std::string read =
      "Promise.all(['settings', 'conversations'].map((area) =>"
      " window.__kestrel.invoke('page_store_read', { area, keys: ['kw-restart-test'] })))"
      ".then((read) => JSON.stringify(read.map(([entry]) => entry.content ?? null)))";
  EXPECT_EQ(run_window_once(*context, write), "written");
  EXPECT_EQ(run_window_once(*context, read), R"(["设置","对话"])");
}

// The window's asset scheme hands out stored files as the servers' stored
// file routes do (src/http/stored_file.h): an SVG still shows in an <img>,
// as the page's previews show it; an HTML file comes as bytes of no type a
// browser runs.
TEST_F(Window, TheAssetSchemeSendsNoStoredFileAsAPage) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const fs::path folder = data.path() / "com.torva.explorer" / "stored";
  fs::create_directories(folder);
  std::ofstream(folder / "evil.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/>)"
      << R"(<script>parent.__ran = true;</script></svg>)";
  std::ofstream(folder / "evil.html") << "<!doctype html><script>parent.__ran = true;</script>";
  const std::string script =
      "Promise.all(['" + (folder / "evil.svg").string() + "', '" + (folder / "evil.html").string() +
      "'].map((path) => { const src = window.__kestrel.convertFileSrc(path);"
      " const shown = new Promise((ok) => { const i = new Image(); i.onload = () => ok(i.naturalWidth);"
      " i.onerror = () => ok(-1); i.src = src; });"
      " return Promise.all([shown, fetch(src).then((r) => r.headers.get('content-type'))]); }))"
      ".then((v) => JSON.stringify([v, window.__ran ?? false]))";
  EXPECT_EQ(run_window_once(*context, script), R"([[[40,"image/svg+xml"],[-1,"application/octet-stream"]],false])");
}

TEST_F(Window, TheFatalStartUpDialogIsAnErrorBoxAboveOtherWindows) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  platform::set_fatal_dialog_presenter(platform::show_error_box);
  struct Seen {
    std::string title;
    std::string text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
  } seen;
  guint timer = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w; w = w->next) {
          if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
          auto* seen = static_cast<Seen*>(data);
          seen->title = gtk_window_get_title(GTK_WINDOW(w->data));
          gchar* text = nullptr;
          g_object_get(w->data, "text", &text, "message-type", &seen->type, nullptr);
          seen->text = text ? text : "";
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
      },
      &seen);
  const std::string text = "Kestrelwin 启动失败:数据库初始化错误\n\n详情:disk full\n\n请联系管理员或重装。";
  platform::show_fatal_startup_dialog(text);
  g_source_remove(timer);
  platform::set_fatal_dialog_presenter(nullptr);
  EXPECT_EQ(seen.title, "Kestrelwin 启动失败");
  EXPECT_EQ(seen.text, text);
  EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
}

}  // namespace
}  // namespace kw::shell
