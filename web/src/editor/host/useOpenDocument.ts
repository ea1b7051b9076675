import { useCallback, useEffect, useRef, useState } from "react";
import { BUS, useBusListener } from "../../lib/bus";
import { setWindowCloseGuard } from "../../native/shell";
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import type { UploadedResource } from "../extensions/resourceUpload";
import {
  documentFromCanvas,
  documentFromNode,
  leaveOpenDocument,
  readCanvasRequest,
  type OpenDocument,
} from "./openDocument";
import { uploadIntoDocument } from "./resourceUpload";

export interface OpenDocumentState {
  openDocument: OpenDocument | null;
  onOpenMarkdownInline: (workspaceId: string, node: ResourceNode) => void;
  closeDocument: () => void;
  /** Runs `then` once the open document (if any) is saved and closed. */
  closeDocumentThen: (then: () => void) => void;
  /** A file dropped or pasted into the open document, stored beside it. */
  onResourceUpload: (file: File) => Promise<UploadedResource | null>;
}

/** The root's open-document state, the explorer's double click and the canvas-open listener. */
export function useOpenDocument(
  workspaces: readonly WorkspaceNode[],
  refreshWorkspaces: (workspaceId?: string) => Promise<unknown>,
): OpenDocumentState {
  const [openDocument, setOpenDocument] = useState<OpenDocument | null>(null);
  const latest = useRef({ workspaces, refreshWorkspaces, openDocument });
  latest.current = { workspaces, refreshWorkspaces, openDocument };

  // Closing the window leaves the open document as every other path does: its text is saved first.
  useEffect(() => {
    setWindowCloseGuard(leaveOpenDocument);
    return () => setWindowCloseGuard(null);
  }, []);

  const replaceWith = useCallback(async (next: OpenDocument | null) => {
    if (!(await leaveOpenDocument())) return false;
    setOpenDocument(next);
    return true;
  }, []);

  const onOpenMarkdownInline = useCallback(
    (workspaceId: string, node: ResourceNode) => {
      const workspace = latest.current.workspaces.find((w) => w.id === workspaceId);
      void replaceWith(documentFromNode(workspace, workspaceId, node));
    },
    [replaceWith],
  );

  useBusListener(BUS.canvasOpenRequest, (detail) => {
    const request = readCanvasRequest(detail);
    if (request === null) return;
    void replaceWith(documentFromCanvas(latest.current.workspaces, request)).then(() =>
      latest.current.refreshWorkspaces(request.workspaceId).catch((error: unknown) => {
        console.error("[canvas-open] refreshWorkspaces failed:", error);
      }),
    );
  });

  const closeDocument = useCallback(() => setOpenDocument(null), []);
  const closeDocumentThen = useCallback(
    (then: () => void) => {
      if (latest.current.openDocument === null) {
        then();
        return;
      }
      void replaceWith(null).then((left) => {
        if (left) then();
      });
    },
    [replaceWith],
  );

  const onResourceUpload = useCallback(
    (file: File) =>
      uploadIntoDocument(latest.current.openDocument, file, (workspaceId) => latest.current.refreshWorkspaces(workspaceId)),
    [],
  );

  return { openDocument, onOpenMarkdownInline, closeDocument, closeDocumentThen, onResourceUpload };
}
