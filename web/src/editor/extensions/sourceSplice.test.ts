import { describe, expect, it } from "vitest";
import { alikeStretches, splicedSource } from "./sourceSplice";

describe("a change made in a block's source", () => {
  it.each<[name: string, source: string, before: string, after: string, spliced: string | null]>([
    ["a word where the source reads as the serialiser writes", "* a b", "- a b", "- a x b", "* a x b"],
    ["a word next to a reference link the serialiser writes inline", "See [t][r] now", "See [t](https://r.org) now", "See [t](https://r.org) new now", "See [t][r] new now"],
    ["a letter in a link's text", "[t][r]", "[t](https://r.org)", "[tx](https://r.org)", "[tx][r]"],
    ["a word after lines the serialiser dropped", "* b\n\n  ```\n  x\n  ```", "- b", "- b c", "* b c\n\n  ```\n  x\n  ```"],
    ["nothing changed", "* a", "- a", "- a", "* a"],
  ])("%s", (_name, source, before, after, spliced) => {
    expect(splicedSource(source, before, after)).toBe(spliced);
  });

  it("lines up lists of lines as texts of characters, and gives up past the edits allowed", () => {
    expect(alikeStretches(["a\n", "b\n", "c\n"], ["a\n", "x\n", "c\n"])).toEqual([
      { a: 0, b: 0, length: 1 },
      { a: 2, b: 2, length: 1 },
    ]);
    expect(alikeStretches("abcdef", "xbcdyf")).toEqual([
      { a: 1, b: 1, length: 3 },
      { a: 5, b: 5, length: 1 },
    ]);
    expect(alikeStretches("a".repeat(50), "b".repeat(50), 10)).toBeNull();
  });
});
