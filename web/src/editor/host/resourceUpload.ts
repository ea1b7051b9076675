/**
 * Files dropped or pasted into the open document become resources of its
 * workspace, beside the document, and the document refers to them by the
 * address their preview gives.
 */
import { resourceService } from "../../resources";
import type { UploadedResource, UploadKind } from "../extensions/resourceUpload";
import { hostTexts } from "../texts";
import type { OpenDocument } from "./openDocument";

export function uploadKind(mimeType: string): UploadKind {
  if (mimeType.startsWith("image/")) return "image";
  if (mimeType.startsWith("video/")) return "video";
  if (mimeType.startsWith("audio/")) return "audio";
  return "other";
}

/** Null when no document is open, nothing was created, the new resource has no address, or anything failed (logged). */
export async function uploadIntoDocument(
  document: OpenDocument | null,
  file: File,
  refreshWorkspaces: (workspaceId: string) => Promise<unknown>,
): Promise<UploadedResource | null> {
  if (document === null) return null;
  const { workspaceId, parentFolderId } = document;
  try {
    const [node] = await resourceService.importResources({ workspaceId, parentId: parentFolderId, files: [file] });
    if (node === undefined) return null;
    const preview = await resourceService.getResourcePreview(workspaceId, node.id);
    // The file is in the workspace whatever follows: the tree shows it.
    await refreshWorkspaces(workspaceId).catch((error: unknown) => console.error(hostTexts.uploadFailed, error));
    const url = preview?.previewUrl;
    if (url === undefined || url === "") return null;
    const mimeType = file.type !== "" ? file.type : (preview?.mimeType ?? "");
    return { url, name: node.name !== "" ? node.name : file.name, mimeType, kind: uploadKind(mimeType) };
  } catch (error) {
    console.error(hostTexts.uploadFailed, error);
    return null;
  }
}
