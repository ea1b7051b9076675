import { afterEach, describe, expect, it, vi } from "vitest";
import { Editor } from "@tiptap/core";
import { resourceService } from "../../resources/resourceService";
import type { Preview, ResourceNode } from "../../resources/types";
import { createEditorExtensions } from "../extensions";
import { ResourceUpload, type UploadedResource } from "../extensions/resourceUpload";
import type { OpenDocument } from "./openDocument";
import { uploadIntoDocument } from "./resourceUpload";

const DOC: OpenDocument = { workspaceId: "w1", resourceId: "r1", parentFolderId: "f1", fileName: "a.md", breadcrumb: [] };
const node = (name: string) => ({ id: "n1", name, type: "file" }) as ResourceNode;
const preview = (previewUrl: string | undefined, mimeType = "image/png"): Preview =>
  previewUrl === undefined ? { resourceId: "n1", mimeType, previewKind: "image" } : { resourceId: "n1", mimeType, previewKind: "image", previewUrl };

afterEach(() => vi.restoreAllMocks());

describe("uploading into the open document", () => {
  it.each([
    ["an image", "photo.png", "image/png", "image"],
    ["a video", "clip.mp4", "video/mp4", "video"],
    ["a sound", "voice.mp3", "audio/mpeg", "audio"],
    ["a spreadsheet", "sheet.xlsx", "application/vnd.ms-excel", "other"],
    ["a file without a type, typed by its preview", "clip", "", "image"],
  ])("%s goes beside the document and is referred to by its preview", async (_name, fileName, type, kind) => {
    const imported = vi.spyOn(resourceService, "importResources").mockResolvedValue([node(fileName)]);
    vi.spyOn(resourceService, "getResourcePreview").mockResolvedValue(preview("asset://localhost/x"));
    const refresh = vi.fn(() => Promise.resolve());
    const result = await uploadIntoDocument(DOC, new File(["x"], fileName, { type }), refresh);
    expect(imported).toHaveBeenCalledWith(expect.objectContaining({ workspaceId: "w1", parentId: "f1" }));
    expect(refresh).toHaveBeenCalledWith("w1");
    expect(result).toEqual({ url: "asset://localhost/x", name: fileName, mimeType: type === "" ? "image/png" : type, kind });
  });

  it("gives nothing without a document, without a new resource, without an address, or on a failure (logged)", async () => {
    const file = new File(["x"], "a.png", { type: "image/png" });
    const refresh = () => Promise.resolve();
    const imported = vi.spyOn(resourceService, "importResources");
    const previewed = vi.spyOn(resourceService, "getResourcePreview").mockResolvedValue(preview(undefined));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});

    expect(await uploadIntoDocument(null, file, refresh)).toBeNull();
    expect(imported).not.toHaveBeenCalled();

    imported.mockResolvedValueOnce([]);
    expect(await uploadIntoDocument(DOC, file, refresh)).toBeNull();
    expect(previewed).not.toHaveBeenCalled();

    imported.mockResolvedValueOnce([node("a.png")]);
    expect(await uploadIntoDocument(DOC, file, refresh)).toBeNull();

    imported.mockRejectedValueOnce(new Error("disk full"));
    expect(await uploadIntoDocument(DOC, file, refresh)).toBeNull();
    expect(logged).toHaveBeenCalledWith("编辑器内上传资源失败:", expect.any(Error));
  });
});

describe("files dropped or pasted into the text", { timeout: 30_000 }, () => {
  const made: Editor[] = [];
  afterEach(() => {
    for (const editor of made.splice(0)) editor.destroy();
  });

  function editorWith(upload: (file: File) => Promise<UploadedResource | null>): Editor {
    const element = document.createElement("div");
    document.body.appendChild(element);
    const editor = new Editor({
      element,
      extensions: [...createEditorExtensions({ placeholder: "" }), ResourceUpload.configure({ upload })],
      content: "before after",
      contentType: "markdown",
    });
    made.push(editor);
    return editor;
  }

  function paste(editor: Editor, files: File[], text = "") {
    const data = {
      files,
      types: text === "" ? ["Files"] : ["Files", "text/plain"],
      getData: (type: string) => (type === "text/plain" ? text : ""),
    };
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", { value: data });
    editor.view.dom.dispatchEvent(event);
  }

  it("a pasted picture and sound are stored and shown where the cursor was, in order", async () => {
    const resources: Record<string, UploadedResource> = {
      "a.png": { url: "asset://localhost/a.png", name: "a.png", mimeType: "image/png", kind: "image" },
      "b.mp3": { url: "asset://localhost/b.mp3", name: "b.mp3", mimeType: "audio/mpeg", kind: "audio" },
      "c.pdf": { url: "asset://localhost/c.pdf", name: "c.pdf", mimeType: "application/pdf", kind: "other" },
    };
    const upload = vi.fn((file: File) => Promise.resolve(resources[file.name] ?? null));
    const editor = editorWith(upload);
    editor.commands.setTextSelection(8);
    paste(editor, ["a.png", "b.mp3", "c.pdf"].map((name) => new File(["x"], name)));
    await vi.waitFor(() => expect(upload).toHaveBeenCalledTimes(3));
    await vi.waitFor(() => expect(editor.getMarkdown()).toContain("c.pdf"));
    const markdown = editor.getMarkdown();
    expect(markdown).toContain("![a.png](asset://localhost/a.png)");
    expect(markdown).toContain('src="asset://localhost/b.mp3"');
    expect(markdown).toContain("[c.pdf](asset://localhost/c.pdf)");
    expect(markdown.indexOf("a.png")).toBeLessThan(markdown.indexOf("b.mp3"));
    expect(markdown.startsWith("before")).toBe(true);
  });

  it("a paste that carries text stays a paste of the text, and a failed upload inserts nothing", async () => {
    const upload = vi.fn(() => Promise.resolve(null));
    const editor = editorWith(upload);
    paste(editor, [new File(["x"], "page.png")], "copied words");
    expect(upload).not.toHaveBeenCalled();
    expect(editor.getMarkdown()).toBe("copied wordsbefore after");
    paste(editor, [new File(["x"], "page.png")]);
    await vi.waitFor(() => expect(upload).toHaveBeenCalledTimes(1));
    expect(editor.getMarkdown()).toBe("copied wordsbefore after");
  });
});
