import { describe, expect, it } from "vitest";
import { ProgramPageStore } from "../../test/programPageStore";
import { type Draft, pageDraftStore } from "./draftStore";
import type { PageWriteRequest } from "../../profile/pageStore";
import { KEEPALIVE_BODY_LIMIT } from "../../native/serveBridge";
import { createDraftKeeper, draftToOffer } from "./drafts";

const draft = (owner: string, text = "typed"): Draft => ({ workspaceId: "w", resourceId: "r", text, keptAt: 1, owner });

describe("drafts in the program's store", () => {
  it("keeps, lists and drops a page's own draft", async () => {
    const program = new ProgramPageStore();
    const store = pageDraftStore(program.store("drafts"));
    await store.keep("p.draft.w.r", draft("tab-1"));
    await store.keep("p.draft.w.s", draft("tab-1", "other"));
    program.put("drafts", "p.draft.w.junk", "{not json");
    expect(await store.read("p.draft.w.r")).toEqual(draft("tab-1"));
    expect((await store.list("p.draft.")).map((kept) => kept.text)).toEqual(["typed", "other"]);
    await store.drop("p.draft.w.r", "tab-2");
    expect(await store.read("p.draft.w.r")).not.toBeNull();
    await store.drop("p.draft.w.r", "tab-1");
    expect(await store.read("p.draft.w.r")).toBeNull();
  });

  it("never drops a draft another page kept between the read and the removal", async () => {
    const program = new ProgramPageStore();
    const area = program.store("drafts");
    const store = pageDraftStore({
      ...area,
      read: async (keys) => {
        const entries = await area.read(keys);
        // Another tab keeps its own draft of the file just after this read.
        program.put("drafts", "k", JSON.stringify(draft("tab-2", "theirs")));
        return entries;
      },
    });
    program.put("drafts", "k", JSON.stringify(draft("tab-1")));
    await store.drop("k", "tab-1");
    expect(JSON.parse(program.values("drafts").k ?? "null")).toEqual(draft("tab-2", "theirs"));
  });
});

describe("a long document's draft in the program's store", () => {
  const file = Array.from({ length: 20_000 }, (_, i) => `第 ${i} 段:华东区域的客户合同续签情况良好。\n`).join("");
  const typed = (words: string) => file.replace("第 10000 段", `第 10000 段${words}`);
  const longDraft = (owner: string, text: string, base = file): Draft => ({ workspaceId: "w", resourceId: "r", text, base, keptAt: 2, owner });

  /** The store, and the bytes each write sent. */
  const measured = () => {
    const program = new ProgramPageStore();
    const area = program.store("drafts");
    const sent: number[] = [];
    const store = pageDraftStore({
      ...area,
      write: (request: PageWriteRequest) => {
        sent.push(JSON.stringify(request).length);
        return area.write(request);
      },
    });
    return { program, store, sent };
  };

  it("writes the file's text once, then only what changed: each key costs bytes, not the document", async () => {
    const { store, sent } = measured();
    await store.keep("k", longDraft("tab-1", typed("补")));
    for (const words of ["补充", "补充一个", "补充一个词"]) await store.keep("k", longDraft("tab-1", typed(words)));
    expect(sent[0]).toBeGreaterThan(file.length);
    for (const later of sent.slice(1)) expect(later).toBeLessThan(1_000);
    expect(await store.read("k")).toEqual(longDraft("tab-1", typed("补充一个词")));
    expect((await store.list("")).map((draft) => draft.text)).toEqual([typed("补充一个词")]);
  });

  it("a save moves the base on: the next draft names the saved text, still without writing it again", async () => {
    const { store, sent } = measured();
    await store.keep("k", longDraft("tab-1", typed("一")));
    const saved = typed("一");
    await store.keep("k", longDraft("tab-1", typed("一二"), saved));
    expect(sent[1]).toBeLessThan(1_000);
    expect(await store.read("k")).toEqual(longDraft("tab-1", typed("一二"), saved));
  });

  it("two pages on one file each keep their own origin; the draft read is the last kept, and each drop removes its own", async () => {
    const { program, store } = measured();
    const other = pageDraftStore(program.store("drafts"));
    await store.keep("k", longDraft("tab-1", typed("一")));
    await other.keep("k", longDraft("tab-2", "another text", "another base"));
    await store.keep("k", longDraft("tab-1", typed("一二")));
    expect(await other.read("k")).toEqual(longDraft("tab-1", typed("一二")));
    await other.drop("k", "tab-2");
    expect(await store.read("k")).toEqual(longDraft("tab-1", typed("一二")));
    await store.drop("k", "tab-1");
    expect(program.values("drafts")).toEqual({});
  });

  it("a draft whose origin is gone or not its own reads as no draft", async () => {
    const { program, store } = measured();
    await store.keep("k", longDraft("tab-1", typed("一")));
    const originKey = Object.keys(program.values("drafts")).find((key) => key !== "k") ?? "";
    program.put("drafts", originKey, "another-origin\nother text");
    expect(await store.read("k")).toBeNull();
    program.area("drafts").delete(originKey);
    expect(await store.read("k")).toBeNull();
  });

  it("a keep the store refused writes the origin again at the next keep", async () => {
    const { program, store } = measured();
    program.failWrites = true;
    await expect(store.keep("k", longDraft("tab-1", typed("一")))).rejects.toThrow();
    program.failWrites = false;
    await store.keep("k", longDraft("tab-1", typed("一二")));
    expect(await store.read("k")).toEqual(longDraft("tab-1", typed("一二")));
  });
});

describe("a draft never passes for newer than the save made after it", () => {
  it("the text kept as the page goes fits what outlives the page, so a draft kept mid-word is never offered over the saved word", async () => {
    const file = Array.from({ length: 4_000 }, (_, i) => `第 ${i} 段:华东区域的客户合同续签情况良好。\n`).join("");
    const typed = (words: string) => file.replace("第 2000 段", `第 2000 段${words}`);
    expect(JSON.stringify({ content: file }).length).toBeGreaterThan(KEEPALIVE_BODY_LIMIT);
    const program = new ProgramPageStore();
    const area = program.store("drafts");
    let leaving = false;
    const store = pageDraftStore({
      ...area,
      // As the page goes, only requests a browser lets outlive it arrive.
      write: (request: PageWriteRequest) =>
        leaving && JSON.stringify(request).length > KEEPALIVE_BODY_LIMIT ? Promise.reject(new Error("not sent")) : area.write(request),
    });
    const keeper = createDraftKeeper({ store, workspaceId: "w", resourceId: "r", owner: "tab-1" });
    // Kept a second into the word, while the page lives.
    await keeper.keep(typed("补充"), file);
    // The page goes: the whole word is kept, and its save lands (the program holds the file as saved).
    leaving = true;
    await keeper.keep(typed("补充一个词"), file);
    const saved = typed("补充一个词");
    expect(await draftToOffer(store, "w", "r", saved)).toBeNull();
  });
});
