import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AUTOSAVE_DELAY_MS,
  AUTOSAVE_MAX_WAIT_MS,
  createSaveController,
  SAVE_RETRY_MS,
  SAVED_SHOWN_MS,
  type ConflictChoice,
  type SaveState,
  type WriteOutcome,
} from "./saveController";

type Write = (text: string, base: string | null) => Promise<WriteOutcome | void>;

/** `documents`: the documents are their texts, so the controller can tell when the text is back at the saved one. */
function setup(write: Write = () => Promise.resolve(), choose: ConflictChoice = "cancel", documents = false) {
  let current = "saved";
  const writes: string[] = [];
  const bases: (string | null)[] = [];
  const states: SaveState[] = [];
  const asked = { count: 0 };
  const controller = createSaveController<string>({
    write: async (text, base) => {
      writes.push(text);
      bases.push(base);
      return (await write(text, base)) ?? "written";
    },
    askConflict: () => {
      asked.count += 1;
      return Promise.resolve(choose);
    },
    reload: () => {
      controller.load("from the other window");
      current = "from the other window";
      return Promise.resolve();
    },
    onState: (state) => states.push(state),
    ...(documents ? { sameDocument: (a: string, b: string) => a === b } : {}),
  });
  controller.load("saved");
  if (documents) controller.shows("saved");
  const type = (text: string) => {
    current = text;
    controller.change(() => current, documents ? current : undefined);
  };
  return { controller, writes, bases, states, type, asked };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("autosave", () => {
  it("a save the timer starts waits for an idle moment, reads the text then, and Ctrl+S does not wait", async () => {
    const idle: { work: () => void; most: number }[] = [];
    let current = "saved";
    const writes: string[] = [];
    const controller = createSaveController<string>({
      write: (text) => {
        writes.push(text);
        return Promise.resolve("written");
      },
      askConflict: () => Promise.resolve("cancel"),
      reload: () => Promise.resolve(),
      onState: () => undefined,
      whenIdle: (work, most) => idle.push({ work, most }),
    });
    controller.load("saved");
    current = "typed";
    controller.change(() => current);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes).toEqual([]);
    expect(idle.map(({ most }) => most)).toEqual([AUTOSAVE_DELAY_MS]);
    current = "typed more";
    controller.change(() => current);
    idle.shift()?.work();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["typed more"]);

    current = "typed and saved at once";
    controller.change(() => current);
    await controller.saveNow();
    expect(writes).toEqual(["typed more", "typed and saved at once"]);
  });

  it("typing for less than the longest wait saves once, 800 ms after the last key", async () => {
    const { controller, writes, type } = setup();
    for (let i = 1; i <= 4; i++) {
      type(`text ${i}`);
      await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 100);
    }
    expect(writes).toEqual([]);
    expect(controller.state().dirty).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(writes).toEqual(["text 4"]);
    expect(controller.state()).toEqual({ status: "saved", error: "", dirty: false });
  });

  it("steady typing (a key every 150 ms for 17 s) is saved at least every 3 s, and the last key 800 ms after it", async () => {
    const { writes, type } = setup();
    const keys = Math.ceil(17_000 / 150);
    const writtenBy: number[] = [];
    for (let i = 1; i <= keys; i++) {
      type(`text ${i}`);
      await vi.advanceTimersByTimeAsync(150);
      writtenBy.push(writes.length);
    }
    // After each stretch of the longest wait, one more write has gone out.
    for (let i = 0; i + AUTOSAVE_MAX_WAIT_MS / 150 < keys; i++) expect(writtenBy[i + AUTOSAVE_MAX_WAIT_MS / 150]).toBeGreaterThan(writtenBy[i] ?? 0);
    expect(writes.length).toBeLessThanOrEqual(Math.ceil((keys * 150) / AUTOSAVE_MAX_WAIT_MS));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes.at(-1)).toBe(`text ${keys}`);
  });

  it("shows saved, then idle after 1,500 ms", async () => {
    const { controller, type } = setup();
    type("new");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(controller.state().status).toBe("saved");
    await vi.advanceTimersByTimeAsync(SAVED_SHOWN_MS - 1);
    expect(controller.state().status).toBe("saved");
    await vi.advanceTimersByTimeAsync(1);
    expect(controller.state().status).toBe("idle");
  });

  it("passes through saving while the write runs", async () => {
    let finish = () => undefined as void;
    const { controller, states, type } = setup(() => new Promise<void>((resolve) => (finish = resolve)));
    type("new");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(controller.state().status).toBe("saving");
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(states.map((s) => s.status)).toContain("saving");
    expect(controller.state().status).toBe("saved");
  });

  it("typing back to the saved text writes nothing", async () => {
    const { controller, writes, type } = setup();
    type("other");
    type("saved");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes).toEqual([]);
    expect(controller.state().dirty).toBe(false);
  });
});

describe("save now", () => {
  it("Ctrl+S without a change writes nothing", async () => {
    const { controller, writes } = setup();
    expect(await controller.saveNow()).toBe(true);
    expect(writes).toEqual([]);
  });

  it("cancels the timer and writes once", async () => {
    const { controller, writes, type } = setup();
    type("now");
    expect(await controller.saveNow()).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(writes).toEqual(["now"]);
  });

  it("a failed write shows the error, keeps the text dirty and answers false", async () => {
    const { controller, writes, type } = setup(() => Promise.reject(new Error("read-only file system")));
    type("lost?");
    expect(await controller.saveNow()).toBe(false);
    expect(controller.state()).toEqual({ status: "error", error: "read-only file system", dirty: true });
    expect(controller.unsaved()).toBe("lost?");
    // The next try writes the same text again.
    expect(await controller.saveNow()).toBe(false);
    expect(writes).toEqual(["lost?", "lost?"]);
  });

  it("after a failed write the text is written again by itself, until a try goes through; then no more tries", async () => {
    let full = true;
    const { controller, writes, type } = setup(() => (full ? Promise.reject(new Error("No space left on device")) : Promise.resolve()));
    type("typed on a full disk");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes).toEqual(["typed on a full disk"]);
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(writes).toHaveLength(2);
    expect(controller.state().status).toBe("error");
    full = false;
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(writes).toHaveLength(3);
    expect(controller.state()).toMatchObject({ status: "saved", dirty: false });
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS * 3);
    expect(writes).toHaveLength(3);
  });

  it("no retry follows a failure once the host is gone or the file's text was taken instead", async () => {
    for (const end of ["dispose", "takeFromDisk"] as const) {
      const { controller, writes, type } = setup(() => Promise.reject(new Error("No space left on device")));
      type("x");
      await controller.saveNow();
      if (end === "dispose") controller.dispose();
      else controller.takeFromDisk("from disk");
      // A host that goes writes its pending text once more on its way out.
      await vi.advanceTimersByTimeAsync(0);
      const before = writes.length;
      await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS * 3);
      expect(writes, end).toHaveLength(before);
    }
  });

  it("a failure without a message leaves the error empty", async () => {
    const { controller, type } = setup(() => Promise.reject(new Error("")));
    type("x");
    await controller.saveNow();
    expect(controller.state()).toMatchObject({ status: "error", error: "" });
  });

  it("a change made while a write runs stays dirty and is saved next", async () => {
    let finish = () => undefined as void;
    const { controller, writes, type } = setup(() => new Promise<void>((resolve) => (finish = resolve)));
    type("first");
    const saving = controller.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    type("second");
    finish();
    expect(await saving).toBe(false);
    expect(controller.state().dirty).toBe(true);
    const next = controller.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    finish();
    expect(await next).toBe(true);
    expect(writes).toEqual(["first", "second"]);
  });
});

describe("leaving while a write has not answered", () => {
  /** Writes that wait until the test answers them, in the order they were sent. */
  function pendingWrites() {
    const answers: ((outcome: WriteOutcome) => void)[] = [];
    const write: Write = () => new Promise<WriteOutcome>((resolve) => answers.push(resolve));
    return { write, answer: (i: number, outcome: WriteOutcome) => answers[i]?.(outcome) };
  }

  it("sends the newest text at once, over the text of the write under way", async () => {
    const { write } = pendingWrites();
    const { controller, writes, bases, type } = setup(write);
    type("first");
    void controller.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    type("first and the last words");
    void controller.leave();
    await vi.advanceTimersByTimeAsync(0);
    // A page that is gone never sees the first answer: the last words must already be on their way.
    expect(writes).toEqual(["first", "first and the last words"]);
    expect(bases).toEqual(["saved", "first"]);
  });

  it.each([
    {
      case: "both written in order",
      first: "written" as const,
      early: "written" as const,
      writes: ["first", "last"],
      bases: ["saved", "first"],
    },
    {
      case: "the early one reached the file before the first: sent again once the first answered",
      first: "written" as const,
      early: "changed" as const,
      writes: ["first", "last", "last"],
      bases: ["saved", "first", "first"],
    },
  ])("a page still there when the answers come ends saved: $case", async ({ first, early, writes: sent, bases: named }) => {
    const { write, answer } = pendingWrites();
    const { controller, writes, bases, type, asked } = setup(write);
    type("first");
    void controller.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    type("last");
    const left = controller.leave();
    await vi.advanceTimersByTimeAsync(0);
    answer(1, early);
    answer(0, first);
    await vi.advanceTimersByTimeAsync(0);
    answer(2, "written");
    expect(await left).toBe(true);
    expect(writes).toEqual(sent);
    expect(bases).toEqual(named);
    expect(asked.count).toBe(0);
    expect(controller.state()).toMatchObject({ status: "saved", dirty: false });
  });

  it("with nothing under way, leaving is a plain save; with nothing newer, it waits for the write under way", async () => {
    const { controller, writes, type } = setup();
    type("only");
    expect(await controller.leave()).toBe(true);
    expect(await controller.leave()).toBe(true);
    expect(writes).toEqual(["only"]);
  });
});

describe("a file changed by another writer", () => {
  /** The file holds "saved" until the other window writes; then only a write without a base goes through. */
  const otherWindowWrote = (_text: string, base: string | null): Promise<WriteOutcome> =>
    Promise.resolve(base === null ? "written" : "changed");

  it("every write names the text last read or written as its base", async () => {
    const { controller, bases, type } = setup();
    type("one");
    await controller.saveNow();
    type("two");
    await controller.saveNow();
    expect(bases).toEqual(["saved", "one"]);
  });

  it.each([
    { choice: "overwrite" as const, writes: ["mine", "mine"], answer: true, state: { status: "saved", dirty: false }, unsaved: null },
    { choice: "cancel" as const, writes: ["mine"], answer: false, state: { status: "conflict", dirty: true }, unsaved: "mine" },
    { choice: "reload" as const, writes: ["mine"], answer: true, state: { status: "idle", dirty: false }, unsaved: null },
  ])("asks, and $choice does what it says", async ({ choice, writes: written, answer, state, unsaved }) => {
    const { controller, writes, bases, asked, type } = setup(otherWindowWrote, choice);
    type("mine");
    expect(controller.unsaved()).toBe("mine");
    expect(await controller.saveNow()).toBe(answer);
    expect(controller.unsaved()).toBe(unsaved);
    expect(asked.count).toBe(1);
    expect(writes).toEqual(written);
    if (choice === "overwrite") expect(bases).toEqual(["saved", null]);
    expect(controller.state()).toMatchObject(state);
  });

  it("kept over a changed file, the text is not written by the timer again, only by a save the person asks for", async () => {
    const { controller, writes, asked, type } = setup(otherWindowWrote, "cancel");
    type("mine");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(asked.count).toBe(1);
    type("mine, more");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 3);
    expect(writes).toEqual(["mine"]);
    expect(controller.state()).toMatchObject({ status: "conflict", dirty: true });
    expect(await controller.saveNow()).toBe(false);
    expect(asked.count).toBe(2);
    expect(writes).toEqual(["mine", "mine, more"]);
  });

  it("a host gone before the question writes nothing over the other text and asks no one", async () => {
    const { controller, writes, asked, type } = setup(otherWindowWrote);
    type("mine");
    controller.dispose();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["mine"]);
    expect(asked.count).toBe(0);
  });
});

describe("text from disk and disposal", () => {
  it("text taken from disk is not dirty and writes nothing", async () => {
    const { controller, writes, type } = setup();
    type("edit");
    controller.takeFromDisk("from disk");
    expect(controller.state().dirty).toBe(false);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(writes).toEqual([]);
  });

  it("a host that goes away with pending text still writes it, and no timer fires later", async () => {
    const { controller, writes, type } = setup();
    type("pending");
    controller.dispose();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(writes).toEqual(["pending"]);
  });
});

describe("back to the saved document", () => {
  const withDocuments = (write: Write = () => Promise.resolve()) => setup(write, "cancel", true);

  it("clears the mark at the key that restores the loaded document, and its timer with it", async () => {
    const { controller, writes, type } = withDocuments();
    type("saved!");
    expect(controller.state().dirty).toBe(true);
    type("saved");
    expect(controller.state().dirty).toBe(false);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(writes).toEqual([]);
  });

  it("after a write, the written document is the saved one", async () => {
    const { controller, writes, type } = withDocuments();
    type("one");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    type("two");
    type("one");
    expect(controller.state().dirty).toBe(false);
    type("saved");
    expect(controller.state().dirty).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes).toEqual(["one", "saved"]);
  });

  it("going back while another text is being written still saves: the file is about to hold that text", async () => {
    let finish = () => undefined as void;
    const { controller, writes, type } = withDocuments(() => new Promise<void>((resolve) => (finish = resolve)));
    type("new");
    void controller.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    type("saved");
    expect(controller.state().dirty).toBe(true);
    finish();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["new", "saved"]);
    expect(controller.state().dirty).toBe(false);
  });

  it("a document shown after an edit began is not taken as the saved one", async () => {
    const { controller, writes, type } = withDocuments();
    type("edited");
    controller.shows("edited");
    type("edited!");
    type("edited");
    expect(controller.state().dirty).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(writes).toEqual(["edited"]);
  });
});
