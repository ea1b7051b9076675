import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BUS } from "../lib/bus";
import type { AlertRequest } from "../dialogs/dialogs";
import { setStorageScope } from "../profile/storage";
import { SETTING_KEYS } from "./flags";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import type { WorkspaceNode } from "../workspaces/types";
import { summarySizeText } from "./ManualSummaryConfirmDialog";
import { AI_SOURCE_KEY } from "./scenarios";
import { generateSummaryForNode, runFileSummaryAction, setManualSummaryAsker } from "./summaryActions";
import { addVendor, resetVendorStoreForTests, setActiveModel } from "./vendors";

vi.mock("../errors/errorReporter", () => ({ reportError: async () => undefined }));

const WORKSPACES = [
  { id: "w", name: "空间", children: [{ id: "r1", name: "合同.md", type: "file", rawSizeBytes: 2048 }] },
] as unknown as WorkspaceNode[];

function alerts() {
  const seen: AlertRequest[] = [];
  const listener = (e: Event) => seen.push((e as CustomEvent<AlertRequest>).detail);
  window.addEventListener(BUS.alert, listener);
  return { seen, stop: () => window.removeEventListener(BUS.alert, listener) };
}

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  localStorage.setItem(AI_SOURCE_KEY, "byok");
});
afterEach(() => {
  removeBridges();
  setManualSummaryAsker(null);
});

describe("the tree's summary action", () => {
  it("ignores a detail without both ids", async () => {
    const { seen, stop } = alerts();
    await runFileSummaryAction(WORKSPACES, { workspaceId: "w" });
    await runFileSummaryAction(WORKSPACES, null);
    stop();
    expect(seen).toEqual([]);
  });

  it("asks to configure AI when no model serves summaries", async () => {
    const { seen, stop } = alerts();
    await runFileSummaryAction(WORKSPACES, { workspaceId: "w", resourceId: "r1", resourceName: "合同.md" });
    stop();
    expect(seen.at(-1)).toMatchObject({ kind: "warning", title: "需要先配置 AI" });
  });

  it("shows the summary with its model and version after a yes", async () => {
    const vendorId = addVendor("openai").createdId;
    setActiveModel("chat", vendorId, "gpt-4o-mini");
    const asked: unknown[] = [];
    setManualSummaryAsker(async (q) => (asked.push(q), { confirmed: true, neverAgain: true }));
    new FakeBridge({
      get_resource_preview: async () => ({ resourceId: "r1", mimeType: "text/markdown", previewKind: "none" }),
      prepare_summary_input: async () => ({
        cached: { resourceId: "r1", version: 3, summaryKind: "file", summaryText: "要点", modelId: "gpt-4o-mini", createdAt: "t" },
      }),
    }).install();
    const { seen, stop } = alerts();
    await runFileSummaryAction(WORKSPACES, { workspaceId: "w", resourceId: "r1", resourceName: "合同.md" });
    stop();
    expect(asked).toEqual([{ fileName: "合同.md", sizeBytes: 2048, hint: { vendorLabel: "OpenAI", vendorType: "openai", modelId: "gpt-4o-mini" } }]);
    expect(seen.map((a) => a.title)).toEqual(["✨ 摘要: 合同.md", "✨ 摘要: 合同.md"]);
    expect(seen[1]?.message.split("\n").slice(0, 3)).toEqual(["【AI 摘要】(模型: gpt-4o-mini, v3)", "", "要点"]);
    expect(localStorage.getItem(SETTING_KEYS.manualHintDisabled)).toBe("1");
  });

  it("stops with cancelled-by-user when the cost question is declined", async () => {
    const vendorId = addVendor("openai").createdId;
    setActiveModel("chat", vendorId, "gpt-4o-mini");
    setManualSummaryAsker(async () => ({ confirmed: false, neverAgain: true }));
    await expect(generateSummaryForNode(WORKSPACES, "w", "r1", "file")).rejects.toThrow("cancelled-by-user");
    expect(localStorage.getItem(SETTING_KEYS.manualHintDisabled)).toBeNull();
  });
});

it.each([
  [512, "512 B"],
  [2048, "2.0 KB"],
  [3 * 1024 * 1024, "3.00 MB"],
])("writes %i bytes as %s", (bytes, text) => {
  expect(summarySizeText(bytes)).toBe(text);
});
