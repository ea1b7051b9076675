/**
 * The one failure type of model calls, and the mapping of any failure into
 * it: aborts stay aborts, everything else is classified and reported once.
 */
import { classifyAiError, errorText } from "../errors";

export type AiInferenceErrorKind = "no-config" | "vendor" | "aborted" | "budget-rejected";

export class AiInferenceError extends Error {
  readonly kind: AiInferenceErrorKind;
  readonly errorCode?: string;
  override readonly cause?: unknown;

  constructor(message: string, kind: AiInferenceErrorKind, options: { cause?: unknown; errorCode?: string } = {}) {
    super(message);
    this.name = "AiInferenceError";
    this.kind = kind;
    if (options.cause !== undefined) this.cause = options.cause;
    if (options.errorCode !== undefined) this.errorCode = options.errorCode;
  }
}

export class BudgetRejectedError extends Error {
  readonly kind = "budget-rejected";
  readonly estimatedBytes: number;
  readonly limitBytes: number;

  constructor(message: string, estimatedBytes: number, limitBytes: number) {
    super(message);
    this.name = "BudgetRejectedError";
    this.estimatedBytes = estimatedBytes;
    this.limitBytes = limitBytes;
  }
}

export type AiFailureReporter = (error: Error, errorCode: string, context: Record<string, unknown>) => void;

// The error reporter hands itself in: it asks the AI for its diagnoses, so
// the AI cannot import it.
let reportFailure: AiFailureReporter = () => undefined;

export function setAiFailureReporter(reporter: AiFailureReporter): void {
  reportFailure = reporter;
}

export const noConfig = (message: string): AiInferenceError => new AiInferenceError(message, "no-config");
export const aborted = (cause?: unknown): AiInferenceError => new AiInferenceError("aborted", "aborted", { cause });

export interface ErrorContext {
  vendorType?: string | undefined;
  modelId?: string | undefined;
  phase?: string | undefined;
  /** The key of the call: never part of a report. */
  apiKey?: string | undefined;
}

function isAbort(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && (failure as { name?: unknown }).name === "AbortError";
}

function withoutKey(text: string, apiKey: string | undefined): string {
  return apiKey !== undefined && apiKey.trim().length >= 6 ? text.split(apiKey).join("***") : text;
}

export function toAiInferenceError(failure: unknown, context: ErrorContext = {}): AiInferenceError {
  if (failure instanceof AiInferenceError) return failure;
  if (isAbort(failure)) return aborted(failure);
  const raw = errorText(failure);
  const { errorCode, zh } = classifyAiError(raw);
  reportFailure(new Error(withoutKey(raw.slice(0, 2000), context.apiKey)), errorCode, {
    vendorType: context.vendorType,
    modelId: context.modelId,
    phase: context.phase,
    rawHead: withoutKey(raw.slice(0, 1000), context.apiKey),
  });
  return new AiInferenceError(zh, "vendor", { cause: failure, errorCode });
}

/** The code an error carries, else the classification of its text. */
export function errorCodeOf(failure: unknown): string {
  if (failure instanceof AiInferenceError && failure.errorCode !== undefined) return failure.errorCode;
  return classifyAiError(errorText(failure)).errorCode;
}
