/**
 * The text of the answer a run is streaming, for the screen. The store takes
 * a run's updates at most every THINKING_THROTTLE_MS; the screen follows the
 * stream itself, once per frame: its readers hear of the newest text at the
 * next animation frame, however many pieces arrived since the last.
 */

export interface LiveAnswer {
  /** The stored message the text belongs to (it may not be stored yet). */
  id: string;
  content: string;
  reasoning: string;
}

const nextFrame = (run: () => void): void => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  else setTimeout(run, 16);
};

export class LiveAnswerSource {
  private value: LiveAnswer | null = null;
  private readonly listeners = new Set<() => void>();
  private waiting = false;

  /** The newest text; readers hear of it at the next frame. */
  set(next: LiveAnswer | null): void {
    const old = this.value;
    if (old === next || (old !== null && next !== null && old.id === next.id && old.content === next.content && old.reasoning === next.reasoning)) return;
    this.value = next;
    if (this.waiting) return;
    this.waiting = true;
    nextFrame(() => {
      this.waiting = false;
      for (const listener of [...this.listeners]) listener();
    });
  }

  get = (): LiveAnswer | null => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}
