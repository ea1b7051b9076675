import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope, LOCAL_SCOPE } from "../../profile/storage";
import { draftKey, draftPrefix, webStorageDraftStore, type Draft, type DraftStore } from "./draftStore";
import { mergedChanges } from "./draftMerge";
import { createDraftKeeper, discardDraft, DRAFT_EVERY_MS, draftToOffer, forgetDraftsFilesHold, offerOfDraft, whereDraftDiffers } from "./drafts";

beforeEach(() => {
  setStorageScope("user-7");
});

afterEach(() => {
  localStorage.clear();
  setStorageScope(LOCAL_SCOPE);
});

const KEY = "kestrelwin.profile.user-7.editor.draft.w1.r1";
const draft = (text: string, owner = "other page", resourceId = "r1"): Draft => ({
  workspaceId: "w1",
  resourceId,
  text,
  keptAt: 1_700_000_000_000,
  owner,
});

describe("the draft store", () => {
  it("keys a draft by profile, workspace and resource", () => {
    expect(draftKey("w1", "r1")).toBe(KEY);
    expect(KEY.startsWith(draftPrefix())).toBe(true);
    setStorageScope("user-8");
    expect(draftKey("w1", "r1")).not.toBe(KEY);
    expect(draftKey("w1", "r2")).not.toBe(draftKey("w1", "r1"));
    expect(draftKey("w2", "r1")).not.toBe(draftKey("w1", "r1"));
  });

  it("keeps a draft until its owner drops it; another owner's drop leaves it", async () => {
    const store = webStorageDraftStore();
    await store.keep(KEY, draft("mine", "page a"));
    expect(await store.read(KEY)).toEqual(draft("mine", "page a"));
    await store.drop(KEY, "page b");
    expect(await store.read(KEY)).toEqual(draft("mine", "page a"));
    await store.drop(KEY, "page a");
    expect(await store.read(KEY)).toBeNull();
  });

  it.each([["not JSON", "{"], ["no text", JSON.stringify({ keptAt: 1, owner: "a" })], ["a text", JSON.stringify("x")]])(
    "reads %s as no draft",
    async (_name, stored) => {
      localStorage.setItem(KEY, stored);
      expect(await webStorageDraftStore().read(KEY)).toBeNull();
    },
  );
});

describe("keeping the unsaved text", () => {
  const counted = () => {
    const store = webStorageDraftStore();
    const keep = vi.spyOn(store, "keep");
    const drop = vi.spyOn(store, "drop");
    return { store, keep, drop, keeper: createDraftKeeper({ store, workspaceId: "w1", resourceId: "r1", owner: "this page", now: () => 42 }) };
  };

  it("writes each new text once, as this page's", async () => {
    const { store, keep, keeper } = counted();
    await keeper.keep("one");
    await keeper.keep("one");
    await keeper.keep("two");
    expect(keep).toHaveBeenCalledTimes(2);
    expect(await store.read(KEY)).toEqual({ workspaceId: "w1", resourceId: "r1", text: "two", keptAt: 42, owner: "this page" });
  });

  it("once saved, removes its own draft and leaves one another page kept since", async () => {
    const { store, drop, keeper } = counted();
    keeper.settle();
    expect(drop).not.toHaveBeenCalled();
    await keeper.keep("mine");
    keeper.settle();
    expect(await store.read(KEY)).toBeNull();
    await keeper.keep("mine again");
    await store.keep(KEY, draft("the other page's"));
    keeper.settle();
    expect(await store.read(KEY)).toEqual(draft("the other page's"));
  });

  it("records the file's text the draft was made from", async () => {
    const { store, keeper } = counted();
    await keeper.keep("mine", "the file as read");
    expect(await store.read(KEY)).toEqual({ workspaceId: "w1", resourceId: "r1", text: "mine", keptAt: 42, owner: "this page", base: "the file as read" });
  });

  it("while the person types, keeps the newest text within a second, once a second at most; a save in between keeps nothing more", async () => {
    vi.useFakeTimers();
    try {
      const { store, keep, keeper } = counted();
      let text: string | null = null;
      const read = () => (text === null ? null : { text, base: "file" });
      for (let i = 1; i <= 20; i++) {
        text = `typed ${i}`;
        keeper.keepSoon(read);
        await vi.advanceTimersByTimeAsync(150);
      }
      // 3 s of keys: three drafts, the last at most a second behind.
      expect(keep).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect(keep).toHaveBeenCalledTimes(3);
      expect((await store.read(KEY))?.text).toBe("typed 20");
      keeper.keepSoon(read);
      text = null;
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect(keep).toHaveBeenCalledTimes(3);
      keeper.keepSoon(read);
      keeper.settle();
      text = "typed after the save";
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect(await store.read(KEY)).toBeNull();
      // A closed document's keep that still waits never runs: its editor is gone and would read as empty.
      text = "the last words";
      await keeper.keep(text, "file");
      keeper.keepSoon(read);
      keeper.stop();
      text = "";
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect((await store.read(KEY))?.text).toBe("the last words");
      keeper.keepSoon(read);
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect((await store.read(KEY))?.text).toBe("the last words");
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads the text due only once the page is idle, or after a second more; a save meanwhile keeps nothing", async () => {
    vi.useFakeTimers();
    const idle: { work: () => void; timeout: number | undefined }[] = [];
    vi.stubGlobal("requestIdleCallback", (work: () => void, options?: { timeout?: number }) => idle.push({ work, timeout: options?.timeout }));
    try {
      const { keep, keeper } = counted();
      const read = vi.fn(() => ({ text: "typed", base: "file" }));
      keeper.keepSoon(read);
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      expect(read).not.toHaveBeenCalled();
      expect(idle.map(({ timeout }) => timeout)).toEqual([DRAFT_EVERY_MS]);
      idle.shift()?.work();
      expect(keep).toHaveBeenCalledTimes(1);

      read.mockReturnValue({ text: "typed more", base: "file" });
      keeper.keepSoon(read);
      await vi.advanceTimersByTimeAsync(DRAFT_EVERY_MS);
      keeper.settle();
      idle.shift()?.work();
      expect(read).toHaveBeenCalledTimes(1);
      expect(keep).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it("says when the text could not be kept, tries the same text again at the next keep, and says when it is kept", async () => {
    const inner = webStorageDraftStore();
    let full = true;
    const store: DraftStore = { ...inner, keep: (key, kept) => (full ? Promise.reject(new Error("database or disk is full")) : inner.keep(key, kept)) };
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const lost: boolean[] = [];
    const keeper = createDraftKeeper({ store, workspaceId: "w1", resourceId: "r1", owner: "this page", onLost: (now) => lost.push(now) });
    await keeper.keep("typed on a full disk");
    expect(lost).toEqual([true]);
    await keeper.keep("typed on a full disk");
    expect(lost).toEqual([true, true]);
    full = false;
    await keeper.keep("typed on a full disk");
    expect(lost).toEqual([true, true, false]);
    expect((await inner.read(KEY))?.text).toBe("typed on a full disk");
    keeper.settle();
    expect(lost.at(-1)).toBe(false);
  });

  it("a draft that cannot be written costs the page nothing", async () => {
    const store: DraftStore = {
      read: () => Promise.reject(new Error("no room")),
      list: () => Promise.reject(new Error("no room")),
      keep: () => Promise.reject(new Error("no room")),
      drop: () => Promise.reject(new Error("no room")),
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const keeper = createDraftKeeper({ store, workspaceId: "w1", resourceId: "r1" });
    await expect(keeper.keep("text")).resolves.toBeUndefined();
    expect(() => keeper.settle()).not.toThrow();
    await expect(draftToOffer(store, "w1", "r1", "file")).resolves.toBeNull();
    await expect(forgetDraftsFilesHold(store, draftPrefix(), () => Promise.resolve("file"))).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalled();
  });
});

describe("offering a draft back", () => {
  it.each([
    { case: "no draft: nothing", stored: null, file: "file", offered: null, left: null },
    { case: "the file holds it (its save landed): nothing, and it goes", stored: "file", file: "file", offered: null, left: null },
    { case: "a text the file does not hold: offered, and kept until answered", stored: "mine", file: "file", offered: "mine", left: "mine" },
  ])("$case", async ({ stored, file, offered, left }) => {
    const store = webStorageDraftStore();
    if (stored !== null) await store.keep(KEY, draft(stored));
    expect((await draftToOffer(store, "w1", "r1", file))?.text ?? null).toBe(offered);
    expect((await store.read(KEY))?.text ?? null).toBe(left);
  });

  it("a file moved to another workspace keeps its draft: offered there, and kept under its new place", async () => {
    const store = webStorageDraftStore();
    await store.keep(draftKey("w1", "r1"), draft("mine"));
    await store.keep(draftKey("w1", "r2"), draft("another file's", "other page", "r2"));
    const offered = await draftToOffer(store, "w2", "r1", "file");
    expect(offered).toEqual({ ...draft("mine"), workspaceId: "w2" });
    expect(await store.read(draftKey("w2", "r1"))).toEqual({ ...draft("mine"), workspaceId: "w2" });
    expect(await store.read(draftKey("w1", "r1"))).toBeNull();
    expect(await draftToOffer(store, "w2", "r3", "file")).toBeNull();
  });

  it.each([
    {
      case: "the file as the draft began: the draft, as before",
      base: "a\n\nb\n",
      file: "a\n\nb\n",
      offer: { changes: [{ line: 1, removed: ["a"], added: ["a mine"] }], otherChange: null, restored: "a mine\n\nb\n", merged: false, fromBrowser: false },
    },
    {
      case: "another writer changed another paragraph: both changes kept",
      base: "a\n\nb\n",
      file: "a\n\nb theirs\n",
      offer: {
        changes: [{ line: 1, removed: ["a"], added: ["a mine"] }],
        otherChange: "b theirs",
        restored: "a mine\n\nb theirs\n",
        merged: true,
        fromBrowser: false,
      },
    },
    {
      case: "another writer changed the same line: both shown, the draft restored",
      base: "a\n\nb\n",
      file: "a theirs\n\nb\n",
      offer: {
        changes: [{ line: 1, removed: ["a theirs"], added: ["a mine"] }],
        otherChange: "a theirs\nb",
        restored: "a mine\n\nb\n",
        merged: false,
        fromBrowser: false,
      },
    },
  ])("offers a draft made from another text than the file's: $case", ({ base, file, offer }) => {
    expect(offerOfDraft({ ...draft("a mine\n\nb\n"), base }, file)).toEqual(offer);
  });

  it("offers an older draft, which names no base, as before", () => {
    expect(offerOfDraft(draft("a mine\n"), "a theirs\n")).toEqual({
      changes: [{ line: 1, removed: ["a theirs"], added: ["a mine"] }],
      otherChange: null,
      restored: "a mine\n",
      merged: false,
      fromBrowser: false,
    });
  });

  it("says when a draft came from the browser", () => {
    expect(offerOfDraft({ ...draft("planted\n"), fromBrowser: true }, "file\n").fromBrowser).toBe(true);
  });

  it("discarded, the draft goes", async () => {
    const store = webStorageDraftStore();
    await store.keep(KEY, draft("mine"));
    await discardDraft(store, KEY, draft("mine"));
    expect(await store.read(KEY)).toBeNull();
  });

  it.each([
    { case: "a word added to a line", draft: "# T\n\nPara one word.\n\nPara two.\n", file: "# T\n\nPara one.\n\nPara two.\n", shown: "Para one word.\nPara two." },
    { case: "lines added at the end", draft: "a\nb\nc\n", file: "a\nb\n", shown: "c" },
    { case: "lines only taken away", draft: "a\n", file: "a\nb\n", shown: "" },
    { case: "other line ends alone", draft: "a\r\nb\r\n", file: "a\nb\n", shown: "" },
    { case: "blank lines passed over, at most four lines", draft: "x\n\n1\n\n2\n3\n4\n5\n", file: "y\n", shown: "x\n1\n2\n3" },
  ])("shows where it differs: $case", ({ draft: text, file, shown }) => {
    expect(whereDraftDiffers(text, file)).toBe(shown);
  });

  it("cuts a long excerpt", () => {
    const shown = whereDraftDiffers("z".repeat(1_000), "");
    expect(shown).toBe(`${"z".repeat(300)}…`);
  });

  it("as the page starts, drafts whose files hold them go; the others, and those of other profiles, stay", async () => {
    const store = webStorageDraftStore();
    const files: Record<string, string> = { r1: "landed", r2: "the file", r3: "gone" };
    await store.keep(draftKey("w1", "r1"), draft("landed", "a", "r1"));
    await store.keep(draftKey("w1", "r2"), draft("not saved", "a", "r2"));
    await store.keep(draftKey("w1", "r3"), draft("gone", "a", "r3"));
    setStorageScope("user-8");
    await store.keep(draftKey("w1", "r1"), draft("landed", "a", "r1"));
    setStorageScope("user-7");
    await forgetDraftsFilesHold(store, draftPrefix(), (_workspace, resource) =>
      resource === "r3" ? Promise.reject(new Error("not found")) : Promise.resolve(files[resource]),
    );
    expect((await store.list(draftPrefix())).map((d) => d.resourceId).sort()).toEqual(["r2", "r3"]);
    setStorageScope("user-8");
    expect(await store.list(draftPrefix())).toHaveLength(1);
  });
});

describe("putting the person's change onto another writer's", () => {
  it.each([
    { case: "different lines", base: "1\n2\n3\n4\n", mine: "1 m\n2\n3\n4\n", theirs: "1\n2\n3\n4 t\n", merged: "1 m\n2\n3\n4 t\n" },
    { case: "a line added by each apart", base: "1\n2\n3\n", mine: "0\n1\n2\n3\n", theirs: "1\n2\n3\n4\n", merged: "0\n1\n2\n3\n4\n" },
    { case: "the same change by both", base: "1\n2\n", mine: "1 x\n2\n", theirs: "1 x\n2\n", merged: "1 x\n2\n" },
    { case: "the same line", base: "1\n2\n", mine: "1 m\n2\n", theirs: "1 t\n2\n", merged: null },
    { case: "neighbouring lines", base: "1\n2\n3\n", mine: "1 m\n2\n3\n", theirs: "1\n2 t\n3\n", merged: null },
    { case: "a line removed where the other changed it", base: "1\n2\n3\n", mine: "1\n3\n", theirs: "1\n2 t\n3\n", merged: null },
    { case: "CRLF lines", base: "1\r\n2\r\n3\r\n", mine: "1 m\r\n2\r\n3\r\n", theirs: "1\r\n2\r\n3 t\r\n", merged: "1 m\r\n2\r\n3 t\r\n" },
  ])("$case", ({ base, mine, theirs, merged }) => {
    expect(mergedChanges(base, mine, theirs)).toBe(merged);
  });
});
