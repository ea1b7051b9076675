/**
 * The listener set through which the conversation context manager tells the
 * page that a chat request was shrunk or refused for size.
 */
export type BudgetEvent =
  | { kind: "rejected"; reason?: "too-big"; estimatedTokens: number; limit: number }
  | { kind: "truncated"; droppedCount: number; beforeTokens: number; afterTokens: number }
  | { kind: "compressed"; summarizedCount: number; beforeTokens: number; afterTokens: number }
  | { kind: "pruned-only"; prunedCount: number; beforeTokens: number; afterTokens: number }
  | { kind: "byte-truncated"; droppedCount: number; beforeBytes: number; afterBytes: number; limitBytes: number; vendorType: string }
  | { kind: "byte-rejected"; bytes: number; limitBytes: number; vendorType: string };

type Listener = (event: BudgetEvent) => void;
const listeners = new Set<Listener>();

export const budgetEventBus = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  emit(event: BudgetEvent): void {
    // The emitter is a chat request on its way: one broken listener must not stop it or the others.
    for (const listener of [...listeners]) {
      try {
        listener(event);
      } catch (failure) {
        console.error("[budgetEventBus] 监听器抛错(已吞):", failure);
      }
    }
  },
};
