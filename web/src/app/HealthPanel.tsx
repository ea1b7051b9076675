import { useEffect, useState } from "react";
import { fetchHealth, type HealthInfo } from "./health";
import { texts } from "./texts";

type HealthState =
  | { kind: "loading" }
  | { kind: "ok"; info: HealthInfo }
  | { kind: "error"; message: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Loaded on demand: only a page inside the desktop shell has a native side to ask. */
export default function HealthPanel() {
  const [state, setState] = useState<HealthState>({ kind: "loading" });

  useEffect(() => {
    let current = true;
    fetchHealth().then(
      (info) => current && setState({ kind: "ok", info }),
      (error: unknown) => current && setState({ kind: "error", message: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <section className="health" data-testid="health-status" data-state={state.kind}>
      {state.kind === "loading" && <p>{texts.healthChecking}</p>}
      {state.kind === "ok" && (
        <>
          <p className="health-ok">{texts.healthOk}</p>
          <dl>
            <dt>{texts.healthBackend}</dt>
            <dd data-testid="health-backend">{state.info.backend}</dd>
            <dt>{texts.healthVersion}</dt>
            <dd data-testid="health-version">{state.info.version}</dd>
          </dl>
          <pre data-testid="health-raw">{JSON.stringify(state.info)}</pre>
        </>
      )}
      {state.kind === "error" && (
        <p className="health-error" data-testid="health-error">
          {texts.healthFailed}
          {state.message}
        </p>
      )}
    </section>
  );
}
