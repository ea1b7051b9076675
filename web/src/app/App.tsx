import { lazy, Suspense } from "react";
import { isDesktopShell } from "../native/shell";
import { CURRENT_APP_VERSION, PRODUCT_NAME } from "./identity";
import { texts } from "./texts";

const HealthPanel = lazy(() => import("./HealthPanel"));

export default function App() {
  return (
    <main className="app" data-testid="app-root">
      <h1 data-testid="app-product-name">{PRODUCT_NAME}</h1>
      <p className="tagline">{texts.tagline}</p>
      <p className="version" data-testid="app-version" title={CURRENT_APP_VERSION}>
        {texts.versionLabel(CURRENT_APP_VERSION)}
      </p>
      {isDesktopShell() ? (
        <Suspense fallback={<p data-testid="health-status" data-state="loading">{texts.healthChecking}</p>}>
          <HealthPanel />
        </Suspense>
      ) : (
        <p data-testid="shell-mode">{texts.browserMode}</p>
      )}
    </main>
  );
}
