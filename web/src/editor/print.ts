/**
 * Printing: a hidden frame as wide as an A4 page receives the page's style
 * sheets, print rules and the editor's HTML, prints when loaded and is
 * removed a second later. Only the editor's own HTML goes in, so nothing of
 * the file can run there.
 */
import type { Editor } from "@tiptap/core";

export const PRINT_RULES = `@page { margin: 15mm; }
body { font-size: 14px; line-height: 1.6; color: #000; background: #fff; margin: 0; }
* { max-height: none !important; overflow: visible !important; height: auto !important; }
tr, td, th { page-break-inside: avoid; break-inside: avoid; }`;

function styleSheetsHtml(): string {
  return Array.from(document.querySelectorAll('style, link[rel="stylesheet"]'))
    .map((node) => node.outerHTML)
    .join("\n");
}

export function printEditor(editor: Editor): boolean {
  if (typeof document === "undefined" || typeof window === "undefined" || document.body === null) return false;
  const frame = document.createElement("iframe");
  frame.setAttribute("aria-hidden", "true");
  frame.dataset.printFrame = "";
  Object.assign(frame.style, { position: "fixed", right: "0", bottom: "0", width: "210mm", height: "0", border: "0", visibility: "hidden" });
  document.body.appendChild(frame);
  const target = frame.contentDocument;
  const view = frame.contentWindow;
  if (target === null || view === null) {
    frame.remove();
    return false;
  }
  frame.addEventListener("load", () => {
    try {
      view.focus();
      view.print();
    } finally {
      window.setTimeout(() => frame.remove(), 1000);
    }
  });
  target.open();
  target.write(
    `<!doctype html><html><head><meta charset="utf-8">${styleSheetsHtml()}<style>${PRINT_RULES}</style></head>` +
      `<body><div class="ProseMirror tiptap">${editor.getHTML()}</div></body></html>`,
  );
  target.close();
  return true;
}
