/**
 * The summary actions of the explorer: the cost confirmation asked before a
 * cloud model writes a summary, the details pane's generate button and the
 * tree's "summarise this file" menu entry.
 */
import { alertDialog } from "../dialogs/dialogs";
import { findNode, isFolderNode } from "../explorer";
import type { ResourceNode } from "../resources";
import type { WorkspaceNode } from "../workspaces";
import { errorText } from "./errors";
import {
  getManualSummaryHint,
  PLACEHOLDER_MODEL_ID,
  setManualSummaryHintDisabled,
  summarizeFileForScenario,
  summarizeFolderForScenario,
  type ManualSummaryHint,
} from "./summary";
import { aiTexts } from "./texts";

export interface ManualSummaryQuestion {
  fileName: string;
  sizeBytes: number;
  hint: ManualSummaryHint;
}

type Asker = (question: ManualSummaryQuestion) => Promise<{ confirmed: boolean; neverAgain: boolean }>;

let asker: Asker | null = null;

/** The dialog host registers itself; without one nothing is asked and nothing runs. */
export function setManualSummaryAsker(next: Asker | null): void {
  asker = next;
}

function nodeOf(workspaces: readonly WorkspaceNode[], workspaceId: string, id: string): ResourceNode | null {
  return findNode(workspaces.find((w) => w.id === workspaceId)?.children, id);
}

export async function askManualSummaryConfirm(
  workspaces: readonly WorkspaceNode[],
  workspaceId: string,
  id: string,
): Promise<boolean> {
  const hint = getManualSummaryHint();
  if (hint === null) return true;
  if (asker === null) return false;
  const node = nodeOf(workspaces, workspaceId, id);
  const answer = await asker({ fileName: node?.name ?? id, sizeBytes: node?.rawSizeBytes ?? 0, hint });
  if (answer.confirmed && answer.neverAgain) setManualSummaryHintDisabled(true);
  return answer.confirmed;
}

export async function generateSummaryForNode(
  workspaces: readonly WorkspaceNode[],
  workspaceId: string,
  id: string,
  kind: "file" | "folder",
): Promise<string> {
  if (!(await askManualSummaryConfirm(workspaces, workspaceId, id))) throw new Error("cancelled-by-user");
  if (kind === "folder") {
    const folder = nodeOf(workspaces, workspaceId, id);
    if (folder === null || !isFolderNode(folder)) throw new Error("folder 节点未找到");
    const children = (folder.children ?? []).map((c) => ({
      id: c.id,
      name: c.name,
      type: c.type,
      ...(c.description ? { description: c.description } : {}),
    }));
    return (await summarizeFolderForScenario(workspaceId, id, children, { force: true })).summaryText;
  }
  return (await summarizeFileForScenario(workspaceId, id, { force: true })).summaryText;
}

const t = aiTexts.summaryAction;

/** The tree's "AI 摘要此文件": a detail without both ids is ignored. */
export async function runFileSummaryAction(workspaces: readonly WorkspaceNode[], detail: unknown): Promise<void> {
  if (typeof detail !== "object" || detail === null) return;
  const { workspaceId, resourceId, resourceName } = detail as Record<string, unknown>;
  if (typeof workspaceId !== "string" || typeof resourceId !== "string") return;
  const title = t.title(typeof resourceName === "string" && resourceName !== "" ? resourceName : resourceId);
  try {
    if (!(await askManualSummaryConfirm(workspaces, workspaceId, resourceId))) return;
    alertDialog(t.running, { kind: "info", title });
    const summary = await summarizeFileForScenario(workspaceId, resourceId, { force: true });
    const header =
      summary.modelId === PLACEHOLDER_MODEL_ID ? t.placeholderHeader : t.header(summary.modelId ?? "unknown", summary.version);
    alertDialog([header, "", summary.summaryText, "", ...t.closing].join("\n"), { kind: "info", title });
  } catch (failure) {
    const message = errorText(failure);
    if (message.startsWith("no-config:")) alertDialog(t.needConfig, { kind: "warning", title: t.needConfigTitle });
    else alertDialog(t.failed(message), { kind: "error", title: t.failedTitle });
  }
}
