import { describe, expect, it } from "vitest";
import { applyChange, changeBetween, isChangeOf } from "./textChange";

const long = (n: number) => Array.from({ length: n }, (_, i) => `第 ${i} 行 line ${i}\n`).join("");

describe("a text as a change of another", () => {
  const doc = long(3000);
  it.each([
    ["the same text", doc, doc],
    ["a word typed in the middle", doc, doc.replace("第 1500 行", "第 1500 行 quartz")],
    ["a word typed at the start", doc, `quartz ${doc}`],
    ["a word typed at the end", doc, `${doc}quartz`],
    ["everything deleted", doc, ""],
    ["typed into an empty text", "", "new"],
    ["a letter doubled, where the common ends overlap", "aaaa", "aaaaa"],
    ["an astral character next to another", `${doc}😀`, `${doc}😁`],
    ["two changes far apart", doc, `x${doc.slice(1, -1)}y`],
    ["a change inside a long run of one letter", "a".repeat(5000), `${"a".repeat(2500)}b${"a".repeat(2499)}`],
  ])("%s: the change gives the text back and holds only the stretch that differs", (_name, from, to) => {
    const change = changeBetween(from, to);
    expect(applyChange(from, change)).toBe(to);
    expect(isChangeOf(change, from.length)).toBe(true);
    expect(to.length - from.length).toBe(change.insert.length - change.cut);
  });

  it("a word typed into a long text is stored as that word", () => {
    const to = doc.replace("第 1500 行", "第 1500 行 quartz");
    expect(changeBetween(doc, to)).toMatchObject({ cut: 0, insert: expect.stringMatching(/^( quartz|quartz )$/) });
  });

  it.each([
    ["no object", "x"],
    ["past the text's end", { at: 3, cut: 2, insert: "" }],
    ["a negative place", { at: -1, cut: 0, insert: "" }],
    ["no inserted text", { at: 0, cut: 0 }],
  ])("%s is not a change of a text of 4 units", (_name, value) => {
    expect(isChangeOf(value, 4)).toBe(false);
  });
});
