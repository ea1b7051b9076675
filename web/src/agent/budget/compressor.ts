/**
 * The compressor's memory: one per conversation, so that one workspace's
 * summary never reaches another's requests. Requests that name no
 * conversation share one state.
 */

export interface CompressorState {
  /** The last handover, updated incrementally by the next compression. */
  previousSummary: string | null;
  /** Compressions in a row that saved too little; at the limit only truncation applies. */
  consecutiveLowSavings: number;
}

const SHARED = "";
const states = new Map<string, CompressorState>();

export function compressorStateOf(conversationId: string | undefined): CompressorState {
  const id = conversationId ?? SHARED;
  let state = states.get(id);
  if (state === undefined) {
    state = { previousSummary: null, consecutiveLowSavings: 0 };
    states.set(id, state);
  }
  return state;
}

/** Forgets a conversation's summary and count, and those of requests that named none. */
export function resetCompressor(conversationId: string): void {
  states.delete(conversationId);
  states.delete(SHARED);
}
