import { lazy, Suspense } from "react";
import { Spinner } from "../../ui/Spinner";
import type { UploadFile } from "../extensions/resourceUpload";
import type { OpenDocument } from "./openDocument";

// The editor and its extensions are a chunk of their own, fetched on the first open.
const Host = lazy(() => import("./MarkdownEditorHost"));

export function LazyMarkdownEditorHost(props: { document: OpenDocument; onClose: () => void; onResourceUpload?: UploadFile }) {
  return (
    <Suspense fallback={<Spinner size={16} />}>
      <Host key={`${props.document.workspaceId}/${props.document.resourceId}`} {...props} />
    </Suspense>
  );
}
