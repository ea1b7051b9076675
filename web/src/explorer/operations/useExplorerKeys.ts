/** The explorer's document-level shortcuts: paste, cut, copy, rename, delete. */
import { useEffect, useRef } from "react";
import { BUS, dispatchBus } from "../../lib/bus";
import { alertDialog } from "../../dialogs/dialogs";
import { isDesktopShell } from "../../native/shell";
import { isTextTarget, type ImportApi } from "../import/useImport";
import { isFolderNode } from "../model/tree";
import { texts } from "./texts";
import type { Explorer } from "./useExplorer";

export function useExplorerKeys(explorer: Explorer, imports: ImportApi, activeWorkspaceId: string): void {
  const latest = useRef({ explorer, imports, activeWorkspaceId });
  latest.current = { explorer, imports, activeWorkspaceId };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isTextTarget(document.activeElement)) return;
      const { explorer: ex, imports: im, activeWorkspaceId: ws } = latest.current;
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (mod && key === "v") {
        if (ws === "") return;
        const selected = ex.selectedNodes();
        const one = selected.length === 1 && ex.selectedItemIds.length === 1 ? selected[0] : undefined;
        const folderId = one !== undefined && isFolderNode(one) ? one.id : ex.currentFolderId;
        if (ex.clipboardItem !== null && ex.clipboardItem.nodes.length > 0) {
          event.preventDefault();
          void ex.handlePaste(ws, folderId);
          return;
        }
        if (!isDesktopShell()) {
          alertDialog(texts.clipboardBrowser, { kind: "info", title: texts.clipboardTitle });
          return;
        }
        void im.pasteFromSystemClipboard(ws, folderId, "Ctrl+V");
        return;
      }
      const nodes = ex.selectedNodes();
      if (nodes.length === 0) return;
      const textSelected = (window.getSelection()?.toString() ?? "") !== "";
      if (mod && key === "x" && !textSelected) {
        ex.onCut(nodes, ws);
      } else if (mod && key === "c" && !textSelected) {
        ex.onCopy(nodes, ws);
      } else if (event.key === "F2" && nodes.length === 1) {
        event.preventDefault();
        const inTree = document.activeElement?.closest('[data-surface="left"]') != null;
        dispatchBus(BUS.rename, { nodeId: nodes[0]?.id, surface: inTree ? "left" : "center" });
      } else if (event.key === "Delete") {
        event.preventDefault();
        ex.onRequestDelete(nodes);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}
