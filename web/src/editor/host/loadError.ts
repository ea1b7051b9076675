/**
 * Why a document could not be opened, in the UI's language, always after
 * the same "加载失败:" lead-in. The native side's texts are for logs and
 * the AI's tools: they are in English and name the stored file's absolute
 * path.
 */
import { PROGRAM_UNREACHABLE } from "../../native/shell";
import { hostTexts } from "../texts";

const NOT_UTF8 = /as UTF-8 failed/;
const TOO_LARGE = /^file too large: (\d+) bytes > (\d+) bytes limit/;
/** An absolute path inside a message: from a `/` (or a drive) up to the next space. */
const ABSOLUTE_PATH = /(?:[A-Za-z]:\\|\/)[^\s:]*[\\/][^\s:]*/g;

const errorMessage = (error: unknown): string => (error instanceof Error ? error.message : String(error));

function reason(message: string): string {
  if (message === PROGRAM_UNREACHABLE) return hostTexts.unreachable;
  if (NOT_UTF8.test(message)) return hostTexts.notUtf8;
  const large = TOO_LARGE.exec(message);
  if (large !== null) return hostTexts.tooLarge(Number(large[1]), Number(large[2]));
  return message.replace(ABSOLUTE_PATH, "…");
}

export function loadErrorText(error: unknown): string {
  return hostTexts.loadFailed(reason(errorMessage(error)));
}
