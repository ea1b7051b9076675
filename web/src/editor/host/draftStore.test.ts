import { describe, expect, it } from "vitest";
import { ProgramPageStore } from "../../test/programPageStore";
import { type Draft, pageDraftStore } from "./draftStore";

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
