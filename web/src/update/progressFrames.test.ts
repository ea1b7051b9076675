import { describe, expect, it } from "vitest";
import { progressFrames, type FrameSource } from "./progressFrames";
import type { UpdateProgress } from "./updater";

/** Frames that run when the test says so. */
function manualFrames() {
  const queued = new Map<number, () => void>();
  let next = 0;
  const source: FrameSource = {
    request: (run) => {
      queued.set(++next, run);
      return next;
    },
    cancel: (handle) => queued.delete(handle),
  };
  const runFrame = () => {
    const runs = [...queued.values()];
    queued.clear();
    for (const run of runs) run();
  };
  return { source, runFrame, waiting: () => queued.size };
}

function setUp() {
  const frames = manualFrames();
  const delivered: UpdateProgress[] = [];
  const coalesced = progressFrames((progress) => delivered.push(progress), frames.source);
  return { ...frames, delivered, coalesced };
}

const counts = (bytes: number): UpdateProgress => ({ phase: "downloading", bytes, total: 1000, percent: bytes / 10 });

describe("progressFrames", () => {
  it("hands on the byte counts of one frame once, the last exactly, keeping a message from earlier in the frame", () => {
    const { coalesced, delivered, runFrame, waiting } = setUp();
    coalesced.push({ phase: "downloading", message: "正在下载 0.17.0", bytes: 0, total: 1000, percent: 0 });
    for (let bytes = 10; bytes <= 500; bytes += 10) coalesced.push(counts(bytes));
    expect(delivered).toEqual([]);
    expect(waiting()).toBe(1);
    runFrame();
    expect(delivered).toEqual([{ phase: "downloading", message: "正在下载 0.17.0", bytes: 500, total: 1000, percent: 50 }]);
    runFrame();
    expect(delivered).toHaveLength(1);
    coalesced.push(counts(600));
    runFrame();
    expect(delivered.at(-1)).toEqual(counts(600));
  });

  it.each([
    [{ phase: "verifying", message: "下载完成,SHA-256 校验通过" }],
    [{ phase: "error", errorMsg: "SHA-256 不匹配" }],
  ] as Array<[UpdateProgress]>)("hands on the pending counts, then %j at once", (step) => {
    const { coalesced, delivered, runFrame, waiting } = setUp();
    coalesced.push(counts(900));
    coalesced.push(counts(1000));
    coalesced.push(step);
    expect(delivered).toEqual([counts(1000), step]);
    expect(waiting()).toBe(0);
    runFrame();
    expect(delivered).toHaveLength(2);
  });

  it("drops what is pending on cancel and still works after it", () => {
    const { coalesced, delivered, runFrame, waiting } = setUp();
    coalesced.push(counts(100));
    coalesced.cancel();
    expect(waiting()).toBe(0);
    runFrame();
    expect(delivered).toEqual([]);
    coalesced.push(counts(200));
    runFrame();
    expect(delivered).toEqual([counts(200)]);
  });
});
