import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ProgramPageStore } from "../../test/programPageStore";
import { holdingConversation, PROGRAM_HOLD_MS, programHolds } from "./runLock";

const WS = "ws-1";

/** Two pages without a shared lock manager (two browsers) on one program's store. */
function twoBrowsers() {
  const program = new ProgramPageStore();
  const store = program.store("conversations");
  return { program, first: programHolds(store, "page-a"), second: programHolds(store, "page-b") };
}

/** Two pages on one program's store whose clock the test moves: the first is to go away. */
function twoPagesOnAClock() {
  const program = new ProgramPageStore();
  const store = program.store("conversations");
  const clock = { now: 1_000_000 };
  return { program, clock, gone: programHolds(store, "page-a", () => clock.now), other: programHolds(store, "page-b", () => clock.now) };
}

describe("a conversation run in two browsers on one program", () => {
  beforeEach(() => vi.stubGlobal("navigator", { ...navigator, locks: undefined }));
  afterEach(() => vi.unstubAllGlobals());

  it("is held by the first page's run: the other runs nothing until it ends, then holds it itself", async () => {
    const { program, first, second } = twoBrowsers();
    let inside: Promise<string | null> | null = null;
    const ran = await holdingConversation(
      WS,
      0,
      async () => {
        inside = holdingConversation(WS, 0, () => Promise.resolve("second ran"), second);
        return "first ran";
      },
      first,
    );
    expect(ran).toBe("first ran");
    expect(await inside).toBeNull();
    expect(Object.keys(program.values("conversations"))).toEqual([]);
    expect(await holdingConversation(WS, 0, () => Promise.resolve("second ran"), second)).toBe("second ran");
  });

  it("is waited for within the wait given, and taken once the other run ends", async () => {
    const { first, second } = twoBrowsers();
    let end: (() => void) | null = null;
    const running = holdingConversation(WS, 0, () => new Promise<string>((resolve) => (end = () => resolve("first"))), first);
    await vi.waitFor(() => expect(end).not.toBeNull());
    const waiting = holdingConversation(WS, 5_000, () => Promise.resolve("second"), second);
    setTimeout(() => end?.(), 200);
    expect(await running).toBe("first");
    expect(await waiting).toBe("second");
  });

  it("is given up by a page that goes mid-run, as it goes, in one request", async () => {
    const program = new ProgramPageStore();
    const store = program.store("conversations");
    // A page that is going gets no answer back: only what it sends in one request lands.
    const sent: string[] = [];
    let going = false;
    const goingStore: typeof store = {
      ...store,
      read: (keys) => (going ? (sent.push("read"), new Promise(() => {})) : store.read(keys)),
      write: (write) => (going && sent.push("write"), store.write(write)),
    };
    const first = programHolds(goingStore, "page-a");
    const second = programHolds(store, "page-b");
    let started = false;
    void holdingConversation(WS, 0, () => ((started = true), new Promise<string>(() => {})), first);
    await vi.waitFor(() => expect(started).toBe(true));
    expect(await holdingConversation(WS, 0, () => Promise.resolve("second"), second)).toBeNull();
    going = true;
    window.dispatchEvent(new Event("pagehide"));
    expect(sent).toEqual(["write"]);
    await vi.waitFor(async () => expect(await holdingConversation(WS, 0, () => Promise.resolve("second"), second)).toBe("second"));
  });

  it("is not given up as a page goes once its own hold lapsed: another page's may be there", async () => {
    const { program, clock, gone, other } = twoPagesOnAClock();
    expect(await gone.take("k")).toBe(true);
    clock.now += PROGRAM_HOLD_MS + 1;
    expect(await other.take("k")).toBe(true);
    gone.releaseAsItGoes("k");
    await vi.waitFor(() => expect(Object.keys(program.values("conversations"))).toEqual(["k"]));
    expect(await gone.take("k")).toBe(false);
  });

  it("does not keep a run from going where the program's store cannot keep the hold (a full disk)", async () => {
    const program = new ProgramPageStore();
    const store = program.store("conversations");
    const full: typeof store = { ...store, write: () => Promise.reject(new Error("page store: database or disk is full")) };
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      expect(await holdingConversation(WS, 0, () => Promise.resolve("ran"), programHolds(full, "page-a"))).toBe("ran");
      expect(errors).toHaveBeenCalled();
    } finally {
      errors.mockRestore();
    }
  });

  it("lapses when the page that held it went away mid-run", async () => {
    const { gone, other, clock } = twoPagesOnAClock();
    expect(await gone.take("k")).toBe(true);
    expect(await other.take("k")).toBe(false);
    clock.now += PROGRAM_HOLD_MS + 1;
    expect(await other.take("k")).toBe(true);
    // The page that went away and came back no longer holds it, and giving it up removes nothing of the other's.
    await gone.release("k");
    expect(await gone.take("k")).toBe(false);
  });
});
