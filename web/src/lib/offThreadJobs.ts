/**
 * The jobs a page hands to its worker (`offThread.ts`): each is work on a
 * long text that would hold a key press back on the main thread. The same
 * functions run on the main thread where the page has no worker, so both
 * give the same answers.
 */

/** A job for the worker, and what it answers. */
export type OffThreadJob = { kind: "sha256"; text: string } | { kind: "postJson"; url: string; value: unknown };

/** The answer to a POST: its status and its body as text. */
export interface PostReply {
  status: number;
  text: string;
  url: string;
}

/** What a job came to: its answer, an error's text, or no answer from the other end of a POST. */
export type JobOutcome = { digest: string } | { reply: PostReply } | { error: string } | { unreachable: true };

/** Where in a job a long text stands: the keys and indexes down to it. */
export type TextPath = (string | number)[];

const isContainer = (value: unknown): value is Record<string, unknown> | unknown[] =>
  Array.isArray(value) ||
  (typeof value === "object" && value !== null && [Object.prototype, null].includes(Object.getPrototypeOf(value) as object | null));

/**
 * A copy of `value` with every text longer than `most` left out (as ""), and
 * those texts with their places: a long text is handed to the worker in
 * pieces, as a whole one is copied at once while keys wait.
 */
export function withoutLongTexts<T>(value: T, most: number): { value: T; texts: { path: TextPath; text: string }[] } {
  const texts: { path: TextPath; text: string }[] = [];
  const walk = (item: unknown, path: TextPath): unknown => {
    if (typeof item === "string" && item.length > most) {
      texts.push({ path, text: item });
      return "";
    }
    if (!isContainer(item)) return item;
    if (Array.isArray(item)) return item.map((entry, i) => walk(entry, [...path, i]));
    return Object.fromEntries(Object.entries(item).map(([key, entry]) => [key, walk(entry, [...path, key])]));
  };
  return { value: walk(value, []) as T, texts };
}

/** Puts each text back at its place in `value` (a copy made for it). */
export function putTexts<T>(value: T, texts: { path: TextPath; text: string }[]): T {
  for (const { path, text } of texts) {
    let at: unknown = value;
    for (const step of path.slice(0, -1)) at = (at as Record<string | number, unknown>)[step];
    const last = path.at(-1);
    if (last !== undefined) (at as Record<string | number, unknown>)[last] = text;
  }
  return value;
}

/** The SHA-256 of a text's UTF-8 bytes in lower-case hex. */
export async function sha256Hex(text: string): Promise<string> {
  const bytes = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * Sends `value` as the JSON body of a POST to `url`; kept alive past the
 * page (only a main thread's request can be) when `outlivesPage` says so of
 * its body.
 */
export async function postJson(
  url: string,
  value: unknown,
  fetchImpl: typeof fetch,
  outlivesPage: (body: string) => boolean = () => false,
): Promise<JobOutcome> {
  let body: string;
  try {
    body = JSON.stringify(value ?? {});
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
  let response: Response;
  try {
    response = await fetchImpl(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
      keepalive: outlivesPage(body),
    });
  } catch {
    return { unreachable: true };
  }
  return { reply: { status: response.status, text: await response.text(), url: response.url } };
}

/** A POST's answer, or null when none came; an error for arguments that are no JSON. */
export function replyOf(outcome: JobOutcome): PostReply | null {
  if ("reply" in outcome) return outcome.reply;
  if ("unreachable" in outcome) return null;
  throw new Error("error" in outcome ? outcome.error : "no answer");
}

export async function runJob(job: OffThreadJob, fetchImpl: typeof fetch): Promise<JobOutcome> {
  if (job.kind === "sha256") return { digest: await sha256Hex(job.text) };
  return postJson(job.url, job.value, fetchImpl);
}
