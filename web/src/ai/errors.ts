/**
 * Maps the raw failure texts of vendors, gateways, the companion backend and
 * the platform server to a stable code and a Chinese text for the user. The
 * first rule whose expression matches anywhere wins.
 */
import { getPlatformBase } from "../platform/base";
import { aiTexts } from "./texts";

export interface ClassifiedAiError {
  errorCode: string;
  zh: string;
}

/**
 * Only the head of a raw text is matched: real failure texts are short (the
 * companion clips its own at 2,000 characters), and some rules scan to the
 * end of the text from every hit, which on megabytes would stall the page.
 */
export const CLASSIFY_HEAD_CHARS = 2048;

interface Rule {
  pattern: RegExp | (() => RegExp | null);
  code: string;
  text: (raw: string) => string;
}

const fixed = (text: string) => () => text;

function overflowText(raw: string): string {
  const numbers = /([\d,]+)\s*tokens[\s\S]*?([\d,]+)\s*tokens/i.exec(raw);
  const middle = numbers ? aiTexts.errors.contextNumbers(numbers[1] ?? "", numbers[2] ?? "") : "";
  return aiTexts.errors.contextOverflowHead + middle + aiTexts.errors.contextOverflowTail;
}

function payloadText(raw: string): string {
  const found = /[:：]\s*(\d{4,})|\((\d{4,})\)\s*bytes?/i.exec(raw);
  const bytes = found ? Number(found[1] ?? found[2]) : NaN;
  const limit = Number.isFinite(bytes) ? aiTexts.errors.payloadLimit((bytes / 1024 / 1024).toFixed(1)) : "";
  return aiTexts.errors.payloadHead + limit + aiTexts.errors.payloadTail;
}

function platformHostPattern(): RegExp | null {
  let host: string;
  try {
    host = new URL(getPlatformBase()).hostname;
  } catch {
    return null;
  }
  if (host === "") return null;
  const escaped = host.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`${escaped}.*(502|503|504|bad\\s*gateway|service\\s*unavailable|gateway\\s*time)`, "i");
}

const e = aiTexts.errors;

export const AI_ERROR_RULES: readonly Rule[] = [
  {
    pattern: /maximum context length|context.*(?:exceed|overflow|too\s*large|window)|too many tokens|prompt is too long/i,
    code: "ai:context-overflow",
    text: overflowText,
  },
  {
    pattern: /exceeded limit on max bytes|request body (?:is )?too large|payload too large|413|request entity too large/i,
    code: "ai:context-payload-too-large",
    text: payloadText,
  },
  {
    pattern:
      /invalid.*api.*key|incorrect api key|unauthorized|401|api[-_ ]?key.*invalid|invalid.*token|iam_token|authorization.*参数|未收到.*授权|身份验证/i,
    code: "ai:vendor-auth-invalid",
    text: fixed(e.authInvalid),
  },
  { pattern: /rate.?limit|429|too many requests|requests per (minute|day)/i, code: "ai:vendor-rate-limit", text: fixed(e.rateLimit) },
  {
    pattern:
      /quota|insufficient.*(credit|balance|fund|quota)|billing|payment.required|402|overdue.?payment|account.*in good standing|arrearage|free.?tier.*exhausted|allocationquota|access denied due to overdue account|exceeded your current quota|billing_hard_limit|monthly quota|api quota|credit balance.*low|spend cap/i,
    code: "ai:vendor-quota-exceeded",
    text: fixed(e.quota),
  },
  { pattern: /timeout|timed.?out|ETIMEDOUT|deadline.exceeded/i, code: "ai:vendor-timeout", text: fixed(e.timeout) },
  {
    pattern: /fetch failed|ECONNREFUSED|ENOTFOUND|network error|failed to fetch|getaddrinfo/i,
    code: "ai:vendor-network",
    text: fixed(e.network),
  },
  {
    pattern:
      /502\s*bad\s*gateway|503\s*service\s*unavailable|504\s*gateway\s*time-?out|bad\s*gateway|gateway\s*time-?out|upstream\s*error|proxy\s*error/i,
    code: "ai:vendor-gateway-error",
    text: fixed(e.gateway),
  },
  {
    pattern: /content.?(filter|policy|safety)|safety.?(filter|policy)|blocked.*(content|policy)/i,
    code: "ai:vendor-content-filter",
    text: fixed(e.contentFilter),
  },
  {
    pattern: /function\.arguments.*JSON|Algo\.InvalidParameter.*function|tool[_\s]?call.*not.*JSON/i,
    code: "ai:vendor-tool-args-malformed",
    text: fixed(e.toolArgs),
  },
  { pattern: /supported API model names are/i, code: "ai:vendor-model-not-found", text: fixed(e.deepseekModel) },
  { pattern: /model.*(not.?found|does.?not.?exist|invalid)|404.*model/i, code: "ai:vendor-model-not-found", text: fixed(e.modelNotFound) },
  { pattern: /unknown vendorType:\s*kestrelwin-platform/i, code: "sc:config-vendor-type-unknown", text: fixed(e.oldBackend) },
  { pattern: /ECONNRESET/i, code: "ai:platform-network-reset", text: fixed(e.platformReset) },
  { pattern: platformHostPattern, code: "ai:platform-gateway-error", text: fixed(e.platformGateway) },
];

export function classifyAiError(raw: string): ClassifiedAiError {
  const head = raw.length > CLASSIFY_HEAD_CHARS ? raw.slice(0, CLASSIFY_HEAD_CHARS) : raw;
  for (const rule of AI_ERROR_RULES) {
    const pattern = typeof rule.pattern === "function" ? rule.pattern() : rule.pattern;
    if (pattern !== null && pattern.test(head)) return { errorCode: rule.code, zh: rule.text(head) };
  }
  const head1000 = [...raw.slice(0, 1000)];
  const longer = head1000.length > 240 || raw.length > 1000;
  return { errorCode: "ai:vendor-unknown", zh: e.unknownPrefix + head1000.slice(0, 240).join("") + (longer ? "…" : "") };
}

/** The raw text of any failure. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure === null || failure === undefined) return "未知错误";
  if (typeof failure === "object") {
    try {
      return JSON.stringify(failure);
    } catch {
      return String(failure);
    }
  }
  return String(failure);
}
