import { describe, expect, it } from "vitest";
import { PROGRAM_UNREACHABLE } from "../../native/shell";
import { loadErrorText } from "./loadError";

describe("why a document could not be opened", () => {
  it.each([
    [
      "not UTF-8",
      "read /home/li/.local/share/kestrelwin/profiles/p1/blobs/ab/cd/x.md as UTF-8 failed: stream did not contain valid UTF-8",
      "加载失败:此文件不是 UTF-8 编码的文本。",
    ],
    ["too large", "file too large: 12582912 bytes > 10485760 bytes limit", "加载失败:文件过大(12.0 MB),编辑器最多打开 10.0 MB 的文件。"],
    ["another failure naming a path", new Error("open /var/data/blobs/x.md: permission denied"), "加载失败:open …: permission denied"],
    ["a Windows path", "cannot read C:\\Users\\li\\AppData\\x.md now", "加载失败:cannot read … now"],
    ["no path", "resource not found", "加载失败:resource not found"],
    ["the program out of reach", new Error(PROGRAM_UNREACHABLE), "加载失败:无法连接到程序"],
  ])("%s: said in the UI's language, naming no stored path", (_name, error, expected) => {
    const text = loadErrorText(error);
    expect(text).toBe(expected);
    expect(text).not.toMatch(/\/[a-z]+\/|\\/);
  });
});
