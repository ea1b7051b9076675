/*
 * Runs the three secret commands against one store that the app handle holds. Each command first
 * fetches the store, which the first successful fetch creates, and answers that step's error text
 * if it fails. Otherwise the store's own result is the answer.
 */
#include "commands/secrets.h"

#include "platform/secret_store.h"

namespace kw::commands {
namespace {

// One store for the run, made at the first use so that a start never waits
// for the keyring.
Result<platform::SecretStore*, std::string> secret_store(shell::AppHandle& app) {
  if (auto* store = app.try_state<platform::SecretStore>()) return store;
  auto root = app.data_root();
  if (!root) return err(root.error());
  // The handle takes ownership here, so the pointer is looked up again below. A data root error
  // returns earlier and keeps nothing, so the next command tries afresh.
  app.manage(std::make_unique<platform::SecretStore>(*root / "secrets.json", platform::keyring_master_key_source()));
  return app.try_state<platform::SecretStore>();
}

}  // namespace

Status secret_set(shell::AppHandle& app, const std::string& key, const std::string& value) {
  auto store = secret_store(app);
  if (!store) return err(store.error());
  return (*store)->set(key, value);
}

Result<std::optional<std::string>, std::string> secret_get(shell::AppHandle& app, const std::string& key) {
  auto store = secret_store(app);
  if (!store) return err(store.error());
  return (*store)->get(key);
}

Status secret_delete(shell::AppHandle& app, const std::string& key) {
  auto store = secret_store(app);
  if (!store) return err(store.error());
  return (*store)->remove(key);
}

void register_secret_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  // Arguments follow the function's parameter order; both are strings, so a swap would still
  // compile.
  d.add(shell::command("secret_set", Mode::Sync, secret_set, app(), arg<std::string>("key"), arg<std::string>("value")));
  d.add(shell::command("secret_get", Mode::Sync, secret_get, app(), arg<std::string>("key")));
  d.add(shell::command("secret_delete", Mode::Sync, secret_delete, app(), arg<std::string>("key")));
}

}  // namespace kw::commands
