/** The details pane's reading of a resource's AI metadata. */
import { texts } from "./texts";

export interface MetadataRecord {
  metadataKind: string;
  domain?: string | null;
  contentJson?: string | null;
}

export interface MetadataView {
  docType?: string | null;
  classification?: string | null;
  /** The resource's AI processing state: "none" until anything processed it. */
  aiState?: string | null;
  metadata: MetadataRecord[];
}

export type MetadataStatus = "complete" | "partial" | "failed" | "unindexed";

const IMAGE_NAME = /\.(png|jpe?g|gif|bmp|webp|tiff?)$/i;

/** States of a resource that no AI step has finished with yet. */
const NOT_PROCESSED = new Set(["none", "pending", "processing"]);

/**
 * A file without metadata that nothing has processed is not indexed yet:
 * calling it failed would send the person to retry what never ran. An empty
 * list counts as a failure only once processing left another state.
 */
export function metadataStatus(name: string, view: MetadataView | null): MetadataStatus {
  if (view === null) return "unindexed";
  if (view.metadata.length === 0) {
    const state = view.aiState ?? "none";
    const untouched = state === "" || NOT_PROCESSED.has(state);
    return untouched && (view.docType ?? null) === null ? "unindexed" : "failed";
  }
  if (!IMAGE_NAME.test(name) || view.metadata.some((r) => r.metadataKind === "ocr")) return "complete";
  return "partial";
}

function stringsOf(record: MetadataRecord | undefined): string[] | null {
  if (record === undefined) return null;
  try {
    const parsed: unknown = JSON.parse(record.contentJson ?? "");
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : null;
  } catch {
    return null;
  }
}

export function subjectsText(view: MetadataView | null): string {
  if (view === null) return texts.none;
  const subjects = view.metadata
    .filter((r) => r.metadataKind === "subjects")
    .map(stringsOf)
    .find((list) => list !== null);
  if (subjects !== undefined && subjects !== null && subjects.length > 0) {
    const head = subjects.slice(0, 3).join("、");
    return subjects.length > 3 ? head + texts.moreSubjects(subjects.length) : head;
  }
  return view.docType ?? texts.none;
}

export function partiesText(view: MetadataView | null): string {
  const parties = stringsOf(view?.metadata.find((r) => r.metadataKind === "entities.party"));
  return parties !== null && parties.length > 0 ? parties.join("、") : texts.none;
}

export const classificationText = (view: MetadataView | null): string => view?.classification ?? "public";

export function domainText(view: MetadataView | null): string {
  const counts = new Map<string, number>();
  for (const record of view?.metadata ?? []) {
    if (record.domain === undefined || record.domain === null || record.domain === "") continue;
    counts.set(record.domain, (counts.get(record.domain) ?? 0) + 1);
  }
  let best: string | null = null;
  let bestCount = 0;
  for (const [domain, count] of counts) {
    if (count > bestCount) {
      best = domain;
      bestCount = count;
    }
  }
  return best ?? texts.none;
}
