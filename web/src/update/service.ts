/** The page's one update service, on the real clock, bridge, fetch, storage and bus. */
import { dispatchBus } from "../lib/bus";
import { reportError } from "../errors";
import { platformHeaders, requirePlatformBase } from "../platform/base";
import { localStore, shellBridge } from "../platform/identity";
import { createUpdater } from "./updater";

export const updater = createUpdater({
  clock: {
    setTimeout: (run, ms) => void window.setTimeout(run, ms),
    setInterval: (run, ms) => void window.setInterval(run, ms),
  },
  bridge: shellBridge,
  fetch: (input, init) => fetch(input, init),
  storage: localStore,
  serverBase: requirePlatformBase,
  serverHeaders: platformHeaders,
  dispatch: dispatchBus,
  reportError: (category, error, errorCode) => void reportError(category, error, { errorCode }),
});
