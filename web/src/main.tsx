import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ensureAiSession, loadPlatformCatalog } from "./account";
import { installContextBudget } from "./agent";
import App from "./app/App";
import { StartFailure } from "./app/StartFailure";
import { installErrorReporter } from "./errors";
import { installServeBridge, reportServeTokenProblem } from "./native/serveBridge";
import { getPlatformBase, loadNativePlatformBase } from "./platform/base";
import { openPageStore } from "./profile/openPageStore";
import { updater } from "./update";
import "./index.css";

const BACKGROUND_START_MS = 5000;

// The first render already asks isDesktopShell(), so a served page must have
// its bridge before it.
installServeBridge();
void reportServeTokenProblem();
installContextBudget();

function startBackgroundWork(): void {
  updater.scheduleChecks();
  setTimeout(() => {
    void ensureAiSession();
    void loadPlatformCatalog();
  }, BACKGROUND_START_MS);
}

const container = document.getElementById("root");
if (container === null) {
  throw new Error("index.html has no #root element");
}
// What the page kept (sign-in, settings) is read from the program before
// anything reads it. The boots talk to the platform server at once, so its
// address comes next; without one the background asks the platform nothing.
void openPageStore().then(async (opened) => {
  // Nothing the program keeps could be read: a sign-in form would read as a lost account.
  if (typeof opened === "object") {
    createRoot(container).render(<StartFailure reason={opened.failed} />);
    return;
  }
  await loadNativePlatformBase();
  installErrorReporter();
  if (getPlatformBase() !== null) startBackgroundWork();
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
