import { describe, expect, it } from "vitest";
import { ProgramPageStore } from "../../test/programPageStore";
import { pageTextStore } from "./persistence";

describe("the conversations in the program's store", () => {
  it("decides a write again on what another page wrote between its read and its write", async () => {
    const program = new ProgramPageStore();
    program.put("conversations", "version", "a.1");
    const store = pageTextStore(program.store("conversations"));
    const seen: Array<string | undefined> = [];
    await store.update(["version", "journal"], ([version]) => {
      seen.push(version);
      // The other page's write lands while this one decides.
      if (seen.length === 1) program.put("conversations", "version", "a.2");
      return { put: [["version", `${version ?? ""}+mine`]] };
    });
    expect(seen).toEqual(["a.1", "a.2"]);
    expect(program.values("conversations")).toEqual({ version: "a.2+mine" });
    expect(await store.read(["version", "none"])).toEqual(["a.2+mine", undefined]);
  });

  it("gives up, writing nothing, when other pages keep writing", async () => {
    const program = new ProgramPageStore();
    const store = pageTextStore(program.store("conversations"));
    let round = 0;
    await expect(
      store.update(["version"], () => {
        program.put("conversations", "version", `theirs ${++round}`);
        return { put: [["journal", "mine"]] };
      }),
    ).rejects.toThrow("kept being written by another page");
    expect(program.values("conversations").journal).toBeUndefined();
  });

  it("puts and removes in one write", async () => {
    const program = new ProgramPageStore();
    program.put("conversations", "journal", "j");
    await pageTextStore(program.store("conversations")).write([["whole", "w"]], ["journal"]);
    expect(program.values("conversations")).toEqual({ whole: "w" });
  });
});
