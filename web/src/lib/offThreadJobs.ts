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
