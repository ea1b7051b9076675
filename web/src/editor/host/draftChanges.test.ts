import { describe, expect, it } from "vitest";
import { changesWritten } from "./draftChanges";

describe("what 恢复 writes", () => {
  it.each([
    { case: "nothing", file: "a\nb\n", written: "a\nb\n", changes: [] },
    { case: "a word added to a line", file: "# T\n\none.\n\ntwo.\n", written: "# T\n\none word.\n\ntwo.\n", changes: [{ line: 3, removed: ["one."], added: ["one word."] }] },
    {
      case: "a payload after blank lines, past the first four lines",
      file: "a\n",
      written: "a changed\n\n\n\n\n\n\nhidden payload\n",
      changes: [{ line: 1, removed: ["a"], added: ["a changed", "", "", "", "", "", "", "hidden payload"] }],
    },
    { case: "lines only taken away", file: "a\nb\nc\n", written: "a\nc\n", changes: [{ line: 2, removed: ["b"], added: [] }] },
    {
      case: "two places apart",
      file: "1\n2\n3\n4\n5\n",
      written: "1 x\n2\n3\n4\n5\n6\n",
      changes: [
        { line: 1, removed: ["1"], added: ["1 x"] },
        { line: 6, removed: [], added: ["6"] },
      ],
    },
    { case: "other line ends alone", file: "a\r\nb\r\n", written: "a\nb\n", changes: [] },
  ])("$case", ({ file, written, changes }) => {
    expect(changesWritten(file, written)).toEqual(changes);
  });

  it("shows every line of a long draft", () => {
    const written = Array.from({ length: 5_000 }, (_, i) => `line ${i}`).join("\n");
    const [change] = changesWritten("", written);
    expect(change?.added).toHaveLength(5_000);
  });
});
