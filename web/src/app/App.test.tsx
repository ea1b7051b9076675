import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import App from "./App";
import { CURRENT_APP_VERSION, PRODUCT_NAME } from "./identity";
import { texts } from "./texts";

afterEach(() => {
  vi.unstubAllGlobals();
  removeBridges();
});

describe("root page", () => {
  it("shows the product and its version in a plain browser without calling anything", () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal("fetch", fetchMock);
    render(<App />);
    expect(screen.getByTestId("app-product-name").textContent).toBe(PRODUCT_NAME);
    expect(screen.getByTestId("app-version").textContent).toBe(texts.versionLabel(CURRENT_APP_VERSION));
    expect(screen.getByTestId("shell-mode").textContent).toBe(texts.browserMode);
    expect(screen.queryByTestId("health-status")).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("asks the native side for its health inside the shell", async () => {
    const health = { ok: true, backend: "Kestrelwin", version: CURRENT_APP_VERSION, target: "x86_64" };
    const bridge = new FakeBridge({ health: () => Promise.resolve(health) }).install();
    render(<App />);
    expect((await screen.findByTestId("health-backend")).textContent).toBe("Kestrelwin");
    expect(screen.getByTestId("health-version").textContent).toBe(CURRENT_APP_VERSION);
    expect(screen.getByTestId("health-status").dataset.state).toBe("ok");
    expect(JSON.parse(screen.getByTestId("health-raw").textContent ?? "")).toEqual(health);
    expect(bridge.calls.map((call) => call.name)).toEqual(["health"]);
  });

  it.each([
    { case: "native error text", failure: "dispatcher stopped" },
    { case: "error object", failure: new Error("dispatcher stopped") },
  ])("shows a failed health check: $case", async ({ failure }) => {
    new FakeBridge({ health: () => Promise.reject(failure) }).install();
    render(<App />);
    expect((await screen.findByTestId("health-error")).textContent).toBe(`${texts.healthFailed}dispatcher stopped`);
    expect(screen.getByTestId("health-status").dataset.state).toBe("error");
  });
});
