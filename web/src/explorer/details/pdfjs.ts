/**
 * pdf.js with its worker as a file of our own bundle: the page's policy only
 * runs scripts of its own origin, and the build keeps file names stable.
 */
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

GlobalWorkerOptions.workerSrc = workerUrl;

export { getDocument };
