/** What the agent's file-making tools share: local timestamps in names, failing one step with its own text. */
import { errorText } from "../../ai";

const two = (n: number): string => String(n).padStart(2, "0");

/** "YYYYMMDD-HHMMSS" in local time, for names of files the agent makes. */
export function localStamp(date: Date): string {
  const day = `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}`;
  return `${day}-${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
}

/** Runs one step of a tool; a failure is thrown again with the step's text around its message. */
export async function step<T>(work: () => Promise<T>, text: (message: string) => string): Promise<T> {
  try {
    return await work();
  } catch (failure) {
    throw new Error(text(errorText(failure)));
  }
}
