/**
 * The agent loop: send the conversation and the tool table to the model, run
 * the calls it asks for, feed each result back, until it answers in words.
 *
 * Invariants:
 *   1. A run never throws: every outcome, model failures and aborts included,
 *      is one final update with status "done", "error" or "max_iterations".
 *   2. Every tool call the run records is answered by exactly one tool
 *      message before the next request: unknown names and calls cut short by
 *      an abort get an error result, so no request carries an unanswered id.
 *   3. Messages in the list are never changed in place; a streamed reply
 *      replaces its placeholder, so each update's copy stays as it was sent.
 *   4. Tool calls of one turn run one after another in the model's order.
 */
import {
  type ChatOptions,
  type ChatResult,
  chatWithModelRaw,
  chatWithModelRawStream,
  chatWithPlatformModelRawStream,
  errorCodeOf,
  isOfficialModelId,
  sanitizeToolPairs,
  type StreamCallbacks,
  type ToolDeclaration,
} from "../../ai";
import { buildFocusSection, getBaseSystemPrompt } from "../prompt/systemPrompt";
import { isGeneration } from "../tools/changes";
import { fullToolTable } from "../tools/table";
import type { RunDelegate, ToolContext, ToolResult } from "../tools/types";
import { runDelegatePool } from "./delegatePool";
import { checkToolArguments, errorMessage, executeToolCall } from "./dispatch";
import { isFakeCompletion, isSmallTalk, needsApproval, REPEAT_WINDOW, repeatedSignature } from "./rules";
import { loopTexts } from "./texts";
import { toolMessageContent } from "./toolMessage";
import type {
  AgentLoopOptions,
  AgentLoopStatus,
  AgentLoopUpdate,
  AgentMessage,
  CallPosition,
  SubAgentProgress,
  ToolCall,
} from "./types";

const GATEWAY_ERROR = "ai:vendor-gateway-error";

/** Retries a call that failed with a vendor gateway error, after 1.5 s and then 3 s. */
export async function withGatewayRetry<T>(
  call: () => Promise<T>,
  options: { maxRetries?: number; baseDelayMs?: number; onRetry?: ((attempt: number, maxRetries: number, delayMs: number) => void) | undefined } = {},
): Promise<T> {
  const maxRetries = options.maxRetries ?? 2;
  const baseDelayMs = options.baseDelayMs ?? 1500;
  for (let attempt = 0; ; attempt++) {
    try {
      return await call();
    } catch (failure) {
      if (attempt >= maxRetries || errorCodeOf(failure) !== GATEWAY_ERROR) throw failure;
      const retry = attempt + 1;
      const delayMs = baseDelayMs * retry;
      options.onRetry?.(retry, maxRetries, delayMs);
      await new Promise((resolve) => setTimeout(resolve, delayMs));
    }
  }
}

const isAbort = (failure: unknown): boolean =>
  typeof failure === "object" &&
  failure !== null &&
  ((failure as { kind?: unknown }).kind === "aborted" || (failure as { name?: unknown }).name === "AbortError");

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

function systemPromptOf(options: AgentLoopOptions): string {
  return [
    buildFocusSection(options.pinnedFileIds ?? [], options.pinnedFileLabels ?? []),
    options.workspaceContext?.trim() ?? "",
    options.systemPrompt ?? getBaseSystemPrompt(),
  ]
    .filter((part) => part.trim() !== "")
    .join("\n\n");
}

/**
 * The turn's calls with an id each of their own. A model may give two calls
 * one id, or none: answers are paired with calls by id, so a repeated id would
 * leave one of the answers out of every later request.
 */
function withDistinctIds(calls: readonly ToolCall[]): ToolCall[] {
  const taken = new Set<string>();
  return calls.map((call, index) => {
    let id = call.id;
    if (typeof id !== "string" || id === "" || taken.has(id)) {
      const base = typeof id === "string" && id !== "" ? id : "call";
      let n = index + 1;
      while (taken.has(`${base}_${n}`) || calls.some((other) => other.id === `${base}_${n}`)) n++;
      id = `${base}_${n}`;
    }
    taken.add(id);
    return id === call.id ? call : { ...call, id };
  });
}

function assistantOf(result: ChatResult): AgentMessage {
  return {
    role: "assistant",
    content: result.content ?? "",
    ...(result.tool_calls && result.tool_calls.length > 0 ? { tool_calls: withDistinctIds(result.tool_calls) } : {}),
    ...(result.reasoning_content ? { reasoning_content: result.reasoning_content } : {}),
    ...(result.usage ? { usage: result.usage } : {}),
  };
}

const textContent = (m: AgentMessage | undefined): string => (typeof m?.content === "string" ? m.content : "");

/** Runs one agent turn to its final update. */
export async function runAgentLoop(options: AgentLoopOptions): Promise<AgentLoopUpdate> {
  const offered: ToolDeclaration[] = options.tools ?? fullToolTable();
  const offeredNames = new Set(offered.map((tool) => tool.function.name));
  const requestTools = isSmallTalk(options.initialMessages) ? undefined : offered;
  const maxIterations = options.maxIterations ?? 10;
  const approvalMode = options.approvalMode ?? "auto_all";
  const signal = options.signal;
  const chatOptions: ChatOptions = {
    ...(options.temperature === undefined ? {} : { temperature: options.temperature }),
    ...(options.maxTokens === undefined ? {} : { maxTokens: options.maxTokens }),
    ...(options.conversationId === undefined ? {} : { conversationId: options.conversationId }),
  };

  const sanitized = sanitizeToolPairs(options.initialMessages, false);
  const messages: AgentMessage[] = sanitized.some((m) => m.role === "system")
    ? [...sanitized]
    : [{ role: "system", content: systemPromptOf(options) }, ...sanitized];

  let iteration = 0;
  let fakeNudges = 0;
  // A reply after the person refused any call of the turn is no announcement to push on.
  let turnDenied = false;
  let postToolNudged = false;
  let repeatNudged = false;
  let repeatWindow: string[] = [];
  let progress: SubAgentProgress | undefined;
  let unaskedGenerations = 0;

  const record = (status: AgentLoopStatus, extra: Partial<AgentLoopUpdate> = {}): AgentLoopUpdate => ({
    messages: [...messages],
    iteration,
    status,
    ...(progress ? { subAgentProgress: progress } : {}),
    ...extra,
  });
  const report = (status: AgentLoopStatus) => {
    if (!options.onUpdate) return;
    try {
      options.onUpdate(record(status));
    } catch (failure) {
      console.warn("[agentLoop] onUpdate 抛错(已忽略):", failure);
    }
  };
  const finish = (status: AgentLoopStatus, extra: Partial<AgentLoopUpdate> = {}): AgentLoopUpdate => {
    progress = undefined;
    const final = record(status, extra);
    try {
      options.onUpdate?.(final);
    } catch (failure) {
      console.warn("[agentLoop] onUpdate 抛错(已忽略):", failure);
    }
    return final;
  };
  const aborted = () => finish("error", { error: loopTexts.aborted });
  const answer = (call: ToolCall, result: ToolResult) =>
    messages.push({ role: "tool", tool_call_id: call.id, content: toolMessageContent(result) });

  const runDelegate: RunDelegate = (tasks, { maxConcurrency }) =>
    runDelegatePool(
      tasks,
      {
        maxConcurrency: maxConcurrency ?? options.maxConcurrency,
        onProgress: (snapshot) => {
          progress = snapshot;
          report("tool_running");
        },
      },
      {
        runLoop: runAgentLoop,
        vendor: options.vendor,
        modelId: options.modelId,
        workspaceId: options.ctx.workspaceId,
        signal,
        temperature: options.temperature,
        maxTokens: options.maxTokens,
      },
    );
  const toolCtx: ToolContext = { ...options.ctx, runDelegate, ...(signal === undefined ? {} : { signal }) };

  const callModel = async (): Promise<ChatResult> => {
    if (options.streaming === false) {
      const result = await withGatewayRetry(
        () => chatWithModelRaw(options.vendor, options.modelId, [...messages], requestTools, chatOptions, signal),
        { onRetry: options.onGatewayRetry },
      );
      messages.push(assistantOf(result));
      return result;
    }
    const slot = messages.length;
    const sent = [...messages];
    messages.push({ role: "assistant", content: "" });
    const grow = (field: "content" | "reasoning_content", piece: string) => {
      const current = messages[slot] as AgentMessage;
      const before = field === "content" ? textContent(current) : (current.reasoning_content ?? "");
      messages[slot] = { ...current, [field]: before + piece };
      report("thinking");
    };
    const callbacks: StreamCallbacks = {
      onContentDelta: (piece) => grow("content", piece),
      onReasoningDelta: (piece) => grow("reasoning_content", piece),
    };
    const stream = () =>
      isOfficialModelId(options.modelId)
        ? chatWithPlatformModelRawStream(options.modelId, sent, requestTools, chatOptions, callbacks, signal)
        : chatWithModelRawStream(options.vendor, options.modelId, sent, requestTools, chatOptions, callbacks, signal);
    const result = await withGatewayRetry(stream, { onRetry: options.onGatewayRetry });
    messages[slot] = assistantOf(result);
    return result;
  };

  /** Answers the calls an abort left unrun, so the recorded turn stays complete. */
  const abortRest = (calls: ToolCall[]) => {
    for (const call of calls) answer(call, { ok: false, error: loopTexts.callAborted });
    return aborted();
  };

  /**
   * A call that needs the person's word runs only with it: where no one can
   * be asked (a sub-task), it is refused, never run unasked.
   */
  const decide = async (call: ToolCall, at: CallPosition): Promise<"approve" | "deny" | "unattended"> => {
    if (!needsApproval(call, approvalMode, unaskedGenerations)) {
      if (isGeneration(call.function.name)) unaskedGenerations++;
      return "approve";
    }
    if (!options.onToolApproval) {
      console.warn("[agentLoop] 需要审批但无人可问,拒绝执行:", call.function.name);
      return "unattended";
    }
    try {
      return (await options.onToolApproval(call, at)) === "approve" ? "approve" : "deny";
    } catch (failure) {
      console.warn("[agentLoop] onToolApproval 抛错,按拒绝处理:", failure);
      return "deny";
    }
  };

  const refusal = (call: ToolCall, verdict: "deny" | "unattended"): ToolResult => {
    const name = call.function.name;
    if (verdict === "unattended") return { ok: false, error: loopTexts.unattended(name) };
    return { ok: false, error: name === "canvas_create" ? loopTexts.canvasDenied : loopTexts.toolDenied };
  };

  while (iteration < maxIterations) {
    if (signal?.aborted) return aborted();
    iteration++;
    report("thinking");

    let result: ChatResult;
    try {
      result = await callModel();
    } catch (failure) {
      if (signal?.aborted || isAbort(failure)) return aborted();
      return finish("error", { error: failureText(failure) });
    }

    // The model's answer is the newest message until its calls are answered.
    const turnAt = messages.length - 1;
    const calls = messages[turnAt]?.tool_calls ?? [];
    const content = result.content ?? "";
    if (calls.length === 0) {
      if (content.trim() === "" && !postToolNudged && messages.slice(-5).some((m) => m.role === "tool")) {
        postToolNudged = true;
        messages.push({ role: "user", content: loopTexts.postToolNudge });
        report("thinking");
        continue;
      }
      if (!turnDenied && isFakeCompletion(content, messages, fakeNudges)) {
        fakeNudges++;
        messages.push({ role: "user", content: loopTexts.fakeCompletionNudge });
        report("thinking");
        continue;
      }
      return finish("done", { finalContent: content });
    }

    report("tool_running");
    const registered = calls.filter((call) => offeredNames.has(call.function.name));
    if (registered.length === 0) {
      for (const call of calls) console.warn("[agentLoop] 模型调用了不存在的工具:", call.function.name);
      // Only the model's own words are an answer: a made-up call's arguments
      // may say anything ("已删除") about work that never ran.
      const reply = content.trim();
      const last = messages[messages.length - 1];
      if (last?.role === "assistant") {
        messages[messages.length - 1] = {
          role: "assistant",
          content: reply || (last.content ?? ""),
          ...(last.reasoning_content ? { reasoning_content: last.reasoning_content } : {}),
          ...(last.usage ? { usage: last.usage } : {}),
        };
      }
      if (reply !== "") return finish("done", { finalContent: reply });
      messages.push({ role: "user", content: loopTexts.inventedToolNudge });
      report("thinking");
      continue;
    }

    turnDenied = false;
    for (const [index, call] of calls.entries()) {
      const name = call.function.name;
      if (!offeredNames.has(name)) {
        console.warn("[agentLoop] 模型调用了不存在的工具:", name);
        answer(call, { ok: false, error: loopTexts.unknownTool(name) });
        continue;
      }
      if (signal?.aborted) return abortRest(calls.slice(index));
      // Arguments that cannot be shown as they are never reach a card.
      const checked = checkToolArguments(call);
      let outcome: ToolResult;
      if (!checked.ok) {
        outcome = { ok: false, error: checked.error };
      } else {
        const verdict = await decide(call, { message: turnAt, index });
        if (signal?.aborted) return abortRest(calls.slice(index));
        if (verdict !== "approve") {
          turnDenied = true;
          if (verdict === "unattended") options.onRefused?.(call);
          outcome = refusal(call, verdict);
        } else {
          try {
            outcome = await executeToolCall(call, toolCtx);
          } catch (failure) {
            outcome = { ok: false, error: errorMessage(failure) };
          }
        }
      }
      if (name === "delegate_task") progress = undefined;
      answer(call, outcome);
      if (name !== "delegate_task") {
        repeatWindow.push(`${name}:${call.function.arguments ?? ""}`);
        if (repeatWindow.length > REPEAT_WINDOW) repeatWindow = repeatWindow.slice(-REPEAT_WINDOW);
      }
      report("tool_running");
    }

    const signature = repeatedSignature(repeatWindow);
    if (signature !== null) {
      if (repeatNudged) return finish("error", { error: loopTexts.repeatLoop(signature) });
      repeatNudged = true;
      messages.push({ role: "user", content: loopTexts.repeatNudge(signature.slice(0, signature.indexOf(":"))) });
      repeatWindow = [];
      report("thinking");
    }
  }
  return finish("max_iterations");
}
