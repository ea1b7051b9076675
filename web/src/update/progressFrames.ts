/**
 * Progress for the screen at most once an animation frame. A fast download
 * sends hundreds of byte counts a second; drawing each would keep the page's
 * main thread busy with renders no one can see. Counts that arrive within one
 * frame fold into one record, later fields over earlier ones, so what is
 * drawn is exactly what drawing each in turn would have left on screen.
 * Every other phase hands on what is pending first and then itself at once:
 * the order holds, and the check, the hand-over and a failure never wait for
 * a frame.
 */
import type { UpdateProgress } from "./updater";

export interface FrameSource {
  request(run: () => void): number;
  cancel(handle: number): void;
}

const windowFrames: FrameSource = {
  request: (run) => window.requestAnimationFrame(run),
  cancel: (handle) => window.cancelAnimationFrame(handle),
};

export interface ProgressFrames {
  push(progress: UpdateProgress): void;
  /** Drops what is pending; later pushes are handed on as before. */
  cancel(): void;
}

export function progressFrames(deliver: (progress: UpdateProgress) => void, frames: FrameSource = windowFrames): ProgressFrames {
  let pending: UpdateProgress | null = null;
  let frame: number | null = null;

  const flush = () => {
    frame = null;
    const held = pending;
    pending = null;
    if (held !== null) deliver(held);
  };

  return {
    push(progress) {
      if (progress.phase === "downloading") {
        pending = pending === null ? progress : { ...pending, ...progress };
        if (frame === null) frame = frames.request(flush);
        return;
      }
      if (frame !== null) frames.cancel(frame);
      flush();
      deliver(progress);
    },
    cancel() {
      if (frame !== null) frames.cancel(frame);
      frame = null;
      pending = null;
    },
  };
}
