// The real window under a virtual display: the embedded page loads with no
// network, calls a command through the bridge, receives an emitted event,
// and a screenshot is kept as a test artefact.
#include "shell/window_host.h"

#include <chrono>
#include <fstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "commands/page_store.h"
#include "commands/registry.h"
#include "host_test_support.h"
#include "platform/fatal_dialog.h"
#include "platform/message_box.h"
#include "shell/platform_server.h"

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
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    Dispatcher dispatcher;
    dispatcher.add(command(
        "test_note", Mode::Sync, [&notes](const std::string& text) { notes.push_back(text); }, arg<std::string>("text")));
    auto host = WindowHost::create(*context, dispatcher);
    ASSERT_TRUE(host) << host.error();
    struct Scenario {
      WindowHost* host;
      const char* guard;
      bool exited = false;
      bool stayed_open = false;
    } scenario{host->get(), c.guard};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Scenario*>(data);
          WebKitWebView* view = s->host->web_view();
          EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(!!document.querySelector('[data-testid=login-gate]'))") == "true"; }));
          evaluate(view, s->guard);
          gtk_window_close(s->host->window());
          EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(window.__asked)") == "1"; }));
          spin_until([] { return false; }, std::chrono::seconds(1));
          s->stayed_open = !s->exited;
          gtk_window_close(s->host->window());
          return G_SOURCE_REMOVE;
        },
        &scenario);
    EXPECT_EQ((*host)->run([&] { scenario.exited = true; }), 0);
    EXPECT_TRUE(scenario.stayed_open);
    EXPECT_TRUE(scenario.exited);
    EXPECT_EQ(notes, c.notes);
  }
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
        EXPECT_TRUE(spin_until([&] { return evaluate(view, "String(!!document.querySelector('[data-testid=login-gate]'))") == "true"; }));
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
