import { describe, expect, it } from "vitest";
import { MAX_TOOL_RESULT_CHARS, toolMessageContent } from "./toolMessage";

/** Base64 of about that many bytes (a whole number of groups). */
const b64 = (bytes: number) => "A".repeat(Math.ceil(bytes / 3) * 4);
const shown = (data: unknown) => (JSON.parse(toolMessageContent({ ok: true, data })) as { data: unknown }).data;

describe("tool message text", () => {
  it.each([
    {
      name: "generated images, saved beside them",
      data: { images: [{ b64_json: b64(3000) }, { b64_json: b64(30) }], savedFiles: [{ savedPath: "图/猫.png", nodeId: "n1" }, { savedPath: "图/猫-2.png", error: "磁盘满" }] },
      want: {
        images: [{ b64_json: "[媒体数据已省略:image/png,2.9 KB,已保存到 图/猫.png]" }, { b64_json: "[媒体数据已省略:image/png,30 B]" }],
        savedFiles: [{ savedPath: "图/猫.png", nodeId: "n1" }, { savedPath: "图/猫-2.png", error: "磁盘满" }],
      },
    },
    {
      name: "synthesised speech",
      data: { audio_b64: b64(2048), mime: "audio/mpeg", savedFile: { savedPath: "tts-1.mp3", nodeId: "n2" } },
      want: { audio_b64: "[媒体数据已省略:audio/mpeg,2.0 KB,已保存到 tts-1.mp3]", mime: "audio/mpeg", savedFile: { savedPath: "tts-1.mp3", nodeId: "n2" } },
    },
    {
      name: "music with its own path",
      data: { tracks: [{ audioB64: b64(3), mimeType: "audio/wav", path: "歌.wav" }] },
      want: { tracks: [{ audioB64: "[媒体数据已省略:audio/wav,3 B,已保存到 歌.wav]", mimeType: "audio/wav", path: "歌.wav" }] },
    },
  ])("replaces the Base64 of $name with a note", ({ data, want }) => {
    expect(shown(data)).toEqual(want);
  });

  it("passes ordinary results unchanged", () => {
    const result = { ok: false, error: "path 必填且非空" };
    expect(toolMessageContent(result)).toBe(JSON.stringify(result));
  });

  it("keeps the status and the start of a result too long to send", () => {
    const text = toolMessageContent({ ok: true, data: { lines: Array.from({ length: 5000 }, (_, i) => `第 ${i} 行`.repeat(5)) } });
    const parsed = JSON.parse(text) as { ok: boolean; truncated: boolean; note: string; data: string };
    expect(parsed).toMatchObject({ ok: true, truncated: true });
    expect(parsed.note).toMatch(/^工具结果共 \d+ 字符,超过上限,只保留开头 \d+ 字符$/);
    expect(parsed.data.startsWith('{"lines":["第 0 行')).toBe(true);
    expect(text.length).toBeLessThan(MAX_TOOL_RESULT_CHARS * 1.2);
  });

  it("answers a result that cannot be written as JSON with its failure", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(JSON.parse(toolMessageContent({ ok: true, data: circular })).ok).toBe(false);
  });
});
