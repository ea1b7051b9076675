/**
 * What the rest of the page uses of the editor feature: the document host and the bridge the
 * agent's tools write through.
 * Outside this folder, import only from here.
 */
export {
  acceptAllRevisions,
  appendWrite,
  applyFromDisk,
  beginWrite,
  EDITOR_DISPATCH_TOOL,
  EDITOR_SET_MARKDOWN_TOOL,
  finishWrite,
  hasActiveEditor,
  openEditorFile,
  rejectAllRevisions,
  runEditorDispatchTool,
  runEditorSetMarkdownTool,
  type ToolResult,
} from "./bridge";
export { forgetSavedDrafts } from "./host/drafts";
export { takeHandOvers } from "./host/handOver";
export { LazyMarkdownEditorHost } from "./host/LazyMarkdownEditorHost";
export { type OpenDocumentState, useOpenDocument } from "./host/useOpenDocument";
