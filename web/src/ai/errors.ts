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
 * Every rule runs in time linear in the text, however hostile: a raw text may
 * be a whole HTML page or megabytes of echoed request, and its status may sit
 * at the very end. So no expression has an unbounded gap (`.*`) or adjacent
 * unbounded repeats that backtrack from every hit; "A.*B" is written as parts
 * that must appear in order on one line (`inOrder`).
 */
interface Rule {
  matches: (raw: ScannedText) => boolean;
  code: string;
  text: (raw: string) => string;
}

const fixed = (text: string) => () => text;

interface Hit {
  at: number;
  end: number;
}

/**
 * The first match of one expression at or after a position, remembering the
 * last answer: the searches of one text move forward, so each stretch of the
 * text is scanned once.
 */
class ForwardFinder {
  private from = -1;
  private hit: Hit | null = null;

  constructor(
    private readonly text: string,
    private readonly pattern: RegExp,
  ) {}

  next(from: number): Hit | null {
    const known = this.from >= 0 && from >= this.from && (this.hit === null || from <= this.hit.at);
    if (known) return this.hit;
    this.pattern.lastIndex = from;
    const found = this.pattern.exec(this.text);
    this.from = from;
    this.hit = found === null ? null : { at: found.index, end: found.index + found[0].length };
    return this.hit;
  }
}

/** The gaps of "A.*B" never cross one of these, as `.` in an expression. */
const LINE_BREAK = /[\n\r\u2028\u2029]/g;

/**
 * A raw text with the line breaks found so far. Every rule asks where the
 * next line break lies; the widest stretch known to hold none is kept across
 * rules, so one long line is scanned for breaks once, not once per rule.
 */
class ScannedText {
  private recent = { from: -1, at: -1 };
  private widest = { from: -1, at: -1 };

  constructor(readonly text: string) {}

  /** Where the first line break at or after `from` lies; the text's length when none. */
  nextLineBreak(from: number): number {
    for (const known of [this.recent, this.widest]) {
      if (known.from >= 0 && from >= known.from && from <= known.at) return known.at;
    }
    LINE_BREAK.lastIndex = from;
    const at = LINE_BREAK.exec(this.text)?.index ?? this.text.length;
    this.recent = { from, at };
    if (at - from > this.widest.at - this.widest.from) this.widest = this.recent;
    return at;
  }
}

/** "P0.*P1.*…": its parts, global and case-insensitive, without gaps; only the first and the last may hold a line break. */
interface Sequence {
  parts: readonly RegExp[];
  /** Whether the first part can match across a line break (it holds `\s`). */
  headCrossesLines: boolean;
}

function sequence(...sources: string[]): Sequence {
  return { parts: sources.map(part), headCrossesLines: sources[0]!.includes("\\s") };
}

/**
 * Whether the parts match in this order within one line, as the expression
 * would. For each first part in turn, every later part is taken at its
 * earliest, which finds a chain when one exists; the chain holds when no line
 * break lies between the first part's end and the last part's start. When a
 * break lies there, every first part that ends before it fails alike, so the
 * search goes on after the break.
 */
function inOrder(scanned: ScannedText, { parts, headCrossesLines }: Sequence): boolean {
  const [first, ...rest] = parts.map((pattern) => new ForwardFinder(scanned.text, pattern));
  let from = 0;
  for (;;) {
    const head = first!.next(from);
    if (head === null) return false;
    let last = head;
    for (const finder of rest) {
      const hit = finder.next(last.end);
      if (hit === null) return false;
      last = hit;
    }
    const lineBreak = scanned.nextLineBreak(head.end);
    if (lineBreak >= last.at) return true;
    from = headCrossesLines ? head.at + 1 : lineBreak + 1;
  }
}

function part(source: string): RegExp {
  return new RegExp(source, "gi");
}

/** A rule's expression: alternatives without gaps, and "A.*B" alternatives as parts in order. */
function matcher(anywhere: RegExp | null, ...sequences: string[][]): (raw: ScannedText) => boolean {
  const compiled = sequences.map((sources) => sequence(...sources));
  return (raw) => {
    if (anywhere !== null && anywhere.test(raw.text)) return true;
    return compiled.some((parts) => inOrder(raw, parts));
  };
}

/** "<number> tokens" from the start of its number: a number inside a run of digits would backtrack through it. */
const NUMBER_TOKENS = /(?<![\d,])([\d,]+)\s*tokens/gi;

function overflowText(raw: string): string {
  NUMBER_TOKENS.lastIndex = 0;
  const first = NUMBER_TOKENS.exec(raw);
  const second = first === null ? null : NUMBER_TOKENS.exec(raw);
  const middle = first && second ? aiTexts.errors.contextNumbers(first[1] ?? "", second[1] ?? "") : "";
  return aiTexts.errors.contextOverflowHead + middle + aiTexts.errors.contextOverflowTail;
}

function payloadText(raw: string): string {
  const found = /[:：]\s*(\d{4,})|\((\d{4,})\)\s*bytes?/i.exec(raw);
  const bytes = found ? Number(found[1] ?? found[2]) : NaN;
  const limit = Number.isFinite(bytes) ? aiTexts.errors.payloadLimit((bytes / 1024 / 1024).toFixed(1)) : "";
  return aiTexts.errors.payloadHead + limit + aiTexts.errors.payloadTail;
}

function platformHost(): string | null {
  const base = getPlatformBase();
  if (base === null) return null;
  try {
    const host = new URL(base).hostname;
    return host === "" ? null : host;
  } catch {
    return null;
  }
}

const PLATFORM_GATEWAY_TAIL = part("502|503|504|bad\\s*gateway|service\\s*unavailable|gateway\\s*time");

function platformGatewayMatches(raw: ScannedText): boolean {
  const host = platformHost();
  if (host === null) return false;
  const escaped = host.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return inOrder(raw, { parts: [part(escaped), PLATFORM_GATEWAY_TAIL], headCrossesLines: false });
}

const e = aiTexts.errors;

export const AI_ERROR_RULES: readonly Rule[] = [
  {
    matches: matcher(/maximum context length|too many tokens|prompt is too long/i, [
      "context",
      "exceed|overflow|too\\s*large|window",
    ]),
    code: "ai:context-overflow",
    text: overflowText,
  },
  {
    matches: matcher(/exceeded limit on max bytes|request body (?:is )?too large|payload too large|413|request entity too large/i),
    code: "ai:context-payload-too-large",
    text: payloadText,
  },
  {
    matches: matcher(
      /incorrect api key|unauthorized|401|iam_token|身份验证/i,
      ["invalid", "api", "key"],
      ["api[-_ ]?key", "invalid"],
      ["invalid", "token"],
      ["authorization", "参数"],
      ["未收到", "授权"],
    ),
    code: "ai:vendor-auth-invalid",
    text: fixed(e.authInvalid),
  },
  {
    matches: matcher(/rate.?limit|429|too many requests|requests per (minute|day)/i),
    code: "ai:vendor-rate-limit",
    text: fixed(e.rateLimit),
  },
  {
    matches: matcher(
      /quota|billing|payment.required|402|overdue.?payment|arrearage|allocationquota|access denied due to overdue account|exceeded your current quota|billing_hard_limit|monthly quota|api quota|spend cap/i,
      ["insufficient", "credit|balance|fund|quota"],
      ["account", "in good standing"],
      ["free.?tier", "exhausted"],
      ["credit balance", "low"],
    ),
    code: "ai:vendor-quota-exceeded",
    text: fixed(e.quota),
  },
  { matches: matcher(/timeout|timed.?out|ETIMEDOUT|deadline.exceeded/i), code: "ai:vendor-timeout", text: fixed(e.timeout) },
  {
    matches: matcher(/fetch failed|ECONNREFUSED|ENOTFOUND|network error|failed to fetch|getaddrinfo/i),
    code: "ai:vendor-network",
    text: fixed(e.network),
  },
  {
    matches: matcher(
      /502\s*bad\s*gateway|503\s*service\s*unavailable|504\s*gateway\s*time-?out|bad\s*gateway|gateway\s*time-?out|upstream\s*error|proxy\s*error/i,
    ),
    code: "ai:vendor-gateway-error",
    text: fixed(e.gateway),
  },
  {
    matches: matcher(/content.?(filter|policy|safety)|safety.?(filter|policy)/i, ["blocked", "content|policy"]),
    code: "ai:vendor-content-filter",
    text: fixed(e.contentFilter),
  },
  {
    matches: matcher(
      null,
      ["function\\.arguments", "JSON"],
      ["Algo\\.InvalidParameter", "function"],
      ["tool[_\\s]?call", "not", "JSON"],
    ),
    code: "ai:vendor-tool-args-malformed",
    text: fixed(e.toolArgs),
  },
  { matches: matcher(/supported API model names are/i), code: "ai:vendor-model-not-found", text: fixed(e.deepseekModel) },
  {
    matches: matcher(null, ["model", "not.?found|does.?not.?exist|invalid"], ["404", "model"]),
    code: "ai:vendor-model-not-found",
    text: fixed(e.modelNotFound),
  },
  {
    matches: matcher(/unknown vendorType:\s*kestrelwin-platform/i),
    code: "sc:config-vendor-type-unknown",
    text: fixed(e.oldBackend),
  },
  { matches: matcher(/ECONNRESET/i), code: "ai:platform-network-reset", text: fixed(e.platformReset) },
  { matches: platformGatewayMatches, code: "ai:platform-gateway-error", text: fixed(e.platformGateway) },
];

export function classifyAiError(raw: string): ClassifiedAiError {
  const scanned = new ScannedText(raw);
  const rule = AI_ERROR_RULES.find((candidate) => candidate.matches(scanned));
  if (rule !== undefined) return { errorCode: rule.code, zh: rule.text(raw) };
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
