/*
 * Turns an address or a path into a GFile and starts the desktop's registered handler for it
 * through GIO. Opening an address and opening a path share one launcher; revealing first asks a
 * file manager over the session bus and falls back to opening the parent folder. Owning pointers
 * hold the GObjects and errors, so early returns release them too.
 */
#include "platform/opener.h"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>

#include <memory>

namespace kw::platform {

namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The started application must not inherit a signal mask or handlers that a
// host set up for itself.
void reset_child_signals(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<void, std::string> launch_default_handler(GFile* file) {
  GError* raw = nullptr;
  GRef<GAppInfo> handler(g_file_query_default_handler(file, nullptr, &raw));
  GErrorPtr error(raw);
  if (!handler) return err(std::string(error ? error->message : "no default application"));
  // A one-element list on the stack (data, next, prev); it only borrows `file` and must not go to
  // g_list_free.
  GList files{file, nullptr, nullptr};
  // GLib wants the error slot null on entry; the earlier error, if there was one, belongs to
  // `error`.
  raw = nullptr;
  bool launched;
  if (G_IS_DESKTOP_APP_INFO(handler.get())) {
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the application through
    // an intermediate child, so no zombie waits for a main loop to reap it.
    GList* uris = nullptr;
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file), g_free);
    uris = g_list_append(uris, uri.get());
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), uris, nullptr,
                                                         G_SPAWN_SEARCH_PATH, reset_child_signals, nullptr, nullptr,
                                                         nullptr, &raw);
    // Frees the list cells only; the string still belongs to `uri`.
    g_list_free(uris);
  } else {
    launched = g_app_info_launch(handler.get(), &files, nullptr, &raw);
  }
  error.reset(raw);
  if (!launched) return err(std::string(error ? error->message : "the application did not start"));
  return {};
}

}  // namespace

Result<void, std::string> open_url(const std::string& url) {
  GRef<GFile> file(g_file_new_for_uri(url.c_str()));
  return launch_default_handler(file.get());
}

Result<void, std::string> open_path(const std::filesystem::path& path) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  return launch_default_handler(file.get());
}

Result<void, std::string> reveal_path(const std::filesystem::path& path) {
  GError* raw = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (bus) {
    GRef<GFile> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
    const char* uris[] = {uri.get(), nullptr};
    raw = nullptr;
    // Blocks the caller for at most 5000 ms before the fallback is tried.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    error.reset(raw);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Reached without a bus or after a failed call; those errors are dropped and only this result is
  // returned. "/a/b.txt" opens "/a".
  return open_path(path.parent_path());
}

}  // namespace kw::platform
