import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope } from "../../profile/storage";
import { TooltipProvider } from "../../ui/Tooltip";
import { getAgentLoopConfig } from "../agentLoopConfig";
import { AI_SOURCE_KEY } from "../scenarios";
import { listVendors, resetVendorStoreForTests, SCENARIOS_KEY, VENDORS_KEY } from "../vendors";
import { scopedKey, writeItem } from "../../profile/storage";
import { installPageStore, SETTINGS_RETRY_MS } from "../../profile/pageStore";
import { removeBridges } from "../../test/fakeBridge";
import { ProgramPageStore } from "../../test/programPageStore";
import { AgentRunParametersPanel } from "./AgentRunParametersPanel";
import { AiSetupWizard, wizardStartOf } from "./AiSetupWizard";

vi.mock("../../errors/errorReporter", () => ({ reportError: async () => undefined }));

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  localStorage.setItem(AI_SOURCE_KEY, "byok");
  vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "offline" }), { status: 502 })));
  // The vendor is offline on purpose: the wizard's note that it fell back to
  // the catalogue is expected, not a trace to show.
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

const renderWizard = () =>
  render(
    <TooltipProvider>
      <AiSetupWizard open onClose={() => undefined} />
    </TooltipProvider>,
  );

describe("the wizard's own-vendor flow", () => {
  it("recommends a light model and needs a key before the test", async () => {
    renderWizard();
    fireEvent.click(screen.getByTestId("scenario-vision"));
    expect(screen.getByTestId("wizard-status").textContent).toBe("步骤 1/2 · 选厂家");
    fireEvent.click(screen.getByTestId("vendor-qwen"));
    await waitFor(() => expect(screen.getByTestId("fetch-models").textContent).toBe("🔄 拉取最新"));
    const recommended = screen.getByTestId("model-qwen3.6-flash");
    expect(recommended.textContent).toContain("⚡ 推荐");
    expect(recommended.getAttribute("aria-checked")).toBe("true");
    expect(screen.getByTestId("run-test")).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByTestId("vendor-key"), { target: { value: "   " } });
    expect(screen.getByTestId("run-test")).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByTestId("vendor-key"), { target: { value: "sk-typed-key-1" } });
    expect(screen.getByTestId("run-test")).toHaveProperty("disabled", false);
    expect(screen.getByTestId("vendor-key").getAttribute("type")).toBe("password");
  });

  it("follows the recommendation when the fetched list brings a lighter model, until the person picks one", async () => {
    localStorage.setItem(scopedKey(VENDORS_KEY), JSON.stringify([{ id: "q", vendorType: "qwen", models: [{ id: "qwen3-vl-plus", category: "chat" }] }]));
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ models: [] }), { headers: { "Content-Type": "application/json" } })));
    renderWizard();
    fireEvent.click(screen.getByTestId("scenario-vision"));
    fireEvent.click(screen.getByTestId("vendor-qwen"));
    await waitFor(() => expect(screen.getByTestId("model-qwen3.6-flash").getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(screen.getByTestId("model-qwen-vl-max"));
    fireEvent.click(screen.getByTestId("fetch-models"));
    await waitFor(() => expect(screen.getByTestId("fetch-models").textContent).toBe("🔄 拉取最新"));
    expect(screen.getByTestId("model-qwen-vl-max").getAttribute("aria-checked")).toBe("true");
  });

  it("offers no model for music, so music can never be bound", async () => {
    renderWizard();
    fireEvent.click(screen.getByTestId("scenario-music"));
    fireEvent.click(screen.getByTestId("vendor-openai"));
    await waitFor(() => screen.getByText("该厂家没有具备「音乐生成」所需能力的模型"));
    expect(screen.getByTestId("run-test")).toHaveProperty("disabled", true);
  });

  it("opens on one vendor's key and model when asked to, with the key field empty", () => {
    localStorage.setItem(scopedKey(VENDORS_KEY), JSON.stringify([{ id: "o", vendorType: "openai", models: [{ id: "gpt-5-mini", category: "chat" }] }]));
    render(
      <TooltipProvider>
        <AiSetupWizard open start={wizardStartOf({ vendorId: "o", modelId: "gpt-5-mini", scenario: "chat" })} onClose={() => undefined} />
      </TooltipProvider>,
    );
    expect(screen.getByTestId("wizard-status").textContent).toBe("步骤 2/2 · 选模型并测试");
    expect((screen.getByTestId("vendor-key") as HTMLInputElement).value).toBe("");
    expect(screen.getByTestId("model-gpt-5-mini").getAttribute("aria-checked")).toBe("true");
    expect(wizardStartOf({ vendorId: "o", scenario: "nonsense" })).toBeNull();
    expect(wizardStartOf(undefined)).toBeNull();
  });

  it("returns to the hub with the back control", () => {
    renderWizard();
    fireEvent.click(screen.getByTestId("scenario-ocr"));
    fireEvent.click(screen.getByTestId("wizard-back"));
    expect(screen.getByTestId("wizard-status").textContent).toBe("点击场景卡片配置 · 完成后可关闭");
  });
});

describe("the run parameters", () => {
  it("are offered on the own-vendor hub", () => {
    renderWizard();
    expect(screen.getAllByRole("slider")).toHaveLength(2);
    expect(screen.getByTestId("max-iterations-value").textContent).toBe("10");
  });

  it("stores slider moves within bounds and restores the defaults", () => {
    render(<AgentRunParametersPanel />);
    const [iterations, concurrency] = screen.getAllByRole("slider");
    fireEvent.keyDown(iterations!, { key: "End" });
    fireEvent.keyDown(concurrency!, { key: "Home" });
    expect(getAgentLoopConfig()).toEqual({ maxIterations: 100, maxConcurrency: 1 });
    fireEvent.click(screen.getByText("恢复默认"));
    expect(getAgentLoopConfig()).toEqual({ maxIterations: 10, maxConcurrency: 3 });
    expect(screen.getByTestId("max-iterations-value").textContent).toBe("10");
  });
});

describe("a binding whose write the program refused (a full disk)", () => {
  it("is said not kept on its card until a retry lands, then shown as configured", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const program = new ProgramPageStore();
    program.bridge().install();
    installPageStore([]);
    try {
      program.failWrites = true;
      // The one-time clean-ups of the vendor list have run, as at any start.
      listVendors();
      writeItem(AI_SOURCE_KEY, "byok");
      const model = { id: "e2e-model", category: "chat", capabilities: ["chat", "vision-understanding"], enabled: true };
      writeItem(scopedKey(VENDORS_KEY), JSON.stringify([{ id: "o", vendorType: "ollama", label: "本地 Ollama", baseUrl: "http://127.0.0.2/v1", models: [model], enabled: true }]));
      writeItem(scopedKey(SCENARIOS_KEY), JSON.stringify({ vision: { vendorId: "o", modelId: "e2e-model", category: "chat" } }));
      renderWizard();
      await act(() => vi.advanceTimersByTimeAsync(0));
      const card = screen.getByTestId("scenario-vision");
      expect(card.textContent).toContain("⚠ 未写入本机存储 · 本地 Ollama · e2e-model");
      expect(card.textContent).not.toContain("已配置");
      program.failWrites = false;
      await act(() => vi.advanceTimersByTimeAsync(SETTINGS_RETRY_MS));
      expect(card.textContent).toContain("已配置 · 本地 Ollama · e2e-model");
    } finally {
      removeBridges();
      vi.useRealTimers();
    }
  });
});
