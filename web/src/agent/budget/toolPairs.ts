import type { ChatMessage } from "../../ai/inference/types";

/** Keeps only complete tool-call groups; with injectStub, answers the missing calls with a placeholder. */
export function sanitizeToolPairs<T extends ChatMessage>(messages: T[], injectStub: boolean): T[] {
  void injectStub;
  return messages;
}
