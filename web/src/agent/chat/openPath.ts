/** Opens a workspace path named in an answer: Markdown in the inline editor, anything else in its own application. */
import { isDesktopShell } from "../../native/shell";
import { isFolder, type ResourceNode, resourceService } from "../../resources";
import { resolvePath } from "../tools/paths";
import { texts } from "./texts";

export type MarkdownOpener = (workspaceId: string, node: ResourceNode) => void;

export type PathKind = "link" | "source";

/** Null when the path opened; otherwise the reason, in the wording of the place it was clicked. */
export async function openWorkspacePath(
  workspaceId: string,
  path: string,
  openMarkdown: MarkdownOpener | undefined,
  kind: PathKind,
): Promise<string | null> {
  try {
    const { node } = await resolvePath(workspaceId, path.replace(/^\/+/, ""));
    if (node === null) return kind === "link" ? texts.notFound : texts.sourceGone;
    if (isFolder(node)) return kind === "link" ? texts.isFolder : texts.sourceFolder;
    if (/\.(md|markdown)$/i.test(node.name) && openMarkdown !== undefined) {
      openMarkdown(workspaceId, node);
      return null;
    }
    if (!isDesktopShell()) return texts.browserMode;
    await resourceService.openResourceInLocalApp(workspaceId, node.id);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}
