/** The inline preview of one file: image, first PDF page, video, audio, or the start of a text file. */
import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../../native/shell";
import { openExternal, type Preview as PreviewRecord, type ResourceNode, resourceService } from "../../resources";
import { texts } from "./texts";
import styles from "../explorer.module.css";

const TEXT_NAME = /\.(txt|md|markdown|csv|tsv|json|xml|ya?ml|log|ini|toml|env|html?|css|js|ts|jsx|tsx|py|rs|go|c|cpp|h|hpp|java|kt|php|rb|sh|sql)$/i;
const TEXT_PREVIEW_CHARS = 4000;

function PdfFirstPage({ url, name }: { url: string; name: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [failed, setFailed] = useState(false);
  const [rendered, setRendered] = useState(false);
  useEffect(() => {
    let live = true;
    setRendered(false);
    let cleanup: (() => void) | null = null;
    void (async () => {
      try {
        const pdfjs = await import("./pdfjs");
        // The bytes are read here so that the worker needs no access of its own to the asset route.
        const response = await fetch(url);
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const data = new Uint8Array(await response.arrayBuffer());
        if (!live) return;
        const task = pdfjs.getDocument({ data, isEvalSupported: false });
        cleanup = () => void task.destroy();
        const doc = await task.promise;
        const page = await doc.getPage(1);
        const target = canvas.current;
        if (!live || target === null) return;
        const base = page.getViewport({ scale: 1 });
        const viewport = page.getViewport({ scale: Math.min(2, 560 / base.width) });
        target.width = viewport.width;
        target.height = viewport.height;
        const context = target.getContext("2d");
        if (context === null) return;
        await page.render({ canvas: target, canvasContext: context, viewport }).promise;
        if (live) setRendered(true);
      } catch (error) {
        console.warn("[Preview] pdf render failed:", error);
        if (live) setFailed(true);
      }
    })();
    return () => {
      live = false;
      cleanup?.();
    };
  }, [url]);
  if (failed) return <span className={styles.muted}>{texts.previewFailed}</span>;
  return <canvas ref={canvas} title={texts.previewTitle(name)} aria-label={texts.previewTitle(name)} data-testid="pdf-preview" data-rendered={rendered} />;
}

function TextStart({ workspaceId, node }: { workspaceId: string; node: ResourceNode }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    resourceService.readResourceText(workspaceId, node.id).then(
      (content) => live && setText(content.slice(0, TEXT_PREVIEW_CHARS)),
      () => live && setText(null),
    );
    return () => {
      live = false;
    };
  }, [workspaceId, node.id, node.updatedAt]);
  if (text === null || text === "") return null;
  return (
    <div className={styles.preview}>
      <div className={styles.previewFrame}>
        <pre className={styles.previewText} data-testid="text-preview">
          {text}
        </pre>
      </div>
    </div>
  );
}

function openOriginal(workspaceId: string, node: ResourceNode, preview: PreviewRecord): void {
  const url = preview.previewUrl ?? "";
  const run = async () => {
    if (isDesktopShell()) await resourceService.openResourceInLocalApp(workspaceId, node.id);
    else if (/^https?:\/\//i.test(url)) await openExternal(url);
    else window.open(url, "_blank", "noopener,noreferrer");
  };
  run().catch((error: unknown) => console.warn("打开原文件失败:", error));
}

export function FilePreview({ workspaceId, node, preview }: { workspaceId: string; node: ResourceNode; preview: PreviewRecord | null }) {
  if (preview === null || preview.previewKind === "none" || preview.previewUrl === undefined) {
    return TEXT_NAME.test(node.name) ? <TextStart workspaceId={workspaceId} node={node} /> : null;
  }
  const url = preview.previewUrl;
  let media;
  switch (preview.previewKind) {
    case "image":
      media = <img src={url} alt={node.name} data-testid="image-preview" />;
      break;
    case "pdf":
      media = <PdfFirstPage url={url} name={node.name} />;
      break;
    case "video":
      media = <video src={url} controls preload="metadata" style={{ maxWidth: "100%" }} />;
      break;
    case "audio":
      media = <audio src={url} controls preload="metadata" />;
      break;
    default:
      return null;
  }
  return (
    <div className={styles.preview} data-testid="details-preview">
      <div className={styles.previewFrame}>{media}</div>
      <button type="button" className={styles.linkButton} onClick={() => openOriginal(workspaceId, node, preview)}>
        {texts.openOriginal}
      </button>
    </div>
  );
}
