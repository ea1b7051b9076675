import { describe, expect, it } from "vitest";
import { createTextDigest } from "./textDigest";

describe("text digest", () => {
  it.each([
    ["empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["CJK, as the UTF-8 bytes on disk", "中文段落\n", "35ca952470c7ac4ef91569e5b5fa8432204b1f9ec7558a7c7bbb5652557d745d"],
    ["astral characters and U+FE0F", "表情 😀 ⚠️ 𠀋\n", "3da85ec1a450ec753e1a351c9a341a1960b9c5f8e546c94dd3af0f5acda7b1bd"],
  ])("%s", async (_name, text, hex) => {
    expect(await createTextDigest().of(text)).toBe(hex);
  });

  it("keeps the last two texts' digests: asked again, it is the same answer", () => {
    const digest = createTextDigest();
    const first = digest.of("a");
    expect(digest.of("a")).toBe(first);
    expect(digest.of("b")).not.toBe(first);
    expect(digest.of("a")).toBe(first);
    void digest.of("c");
    void digest.of("b");
    expect(digest.of("a")).not.toBe(first);
  });
});
