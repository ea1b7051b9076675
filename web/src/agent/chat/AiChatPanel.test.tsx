import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setAiSource } from "../../ai/scenarios";
import { addModel, addVendor, resetVendorStoreForTests, setActiveModel, updateVendor } from "../../ai/vendors";
import { resetVendorKeysForTests } from "../../ai/vendorKeys";
import { setStorageScope } from "../../profile/storage";
import * as store from "../../test/fakeConversationStore";

vi.mock("../store/conversations", () => import("../../test/fakeConversationStore"));
vi.mock("../loop/runAgentLoop", () => ({ runAgentLoop: vi.fn() }));
// The run's snapshot of the workspace lists its root through the backend; the
// loop is scripted here, so the snapshot needs no listing.
vi.mock("../prompt/workspaceContext", () => ({ buildWorkspaceContext: async () => "" }));

const { AiChatPanel } = await import("./AiChatPanel");
const { Markdown } = await import("./Markdown");

function configure() {
  setAiSource("byok");
  const { createdId } = addVendor("openai");
  updateVendor(createdId, { apiKey: "sk-test-0123456789" });
  addModel(createdId, { id: "fast-chat", category: "chat", capabilities: ["chat", "tool-calling"] });
  setActiveModel("chat", createdId, "gpt-4o");
  return createdId;
}

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  store.resetFakeStore();
});

describe("the chat panel", () => {
  it("without a model offers the wizard and keeps the input closed", () => {
    setAiSource("byok");
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    expect(screen.getByText("还没配置 AI 模型")).toBeTruthy();
    expect(screen.getByText("未配置 AI 模型 — 请去顶部 A 字按钮添加")).toBeTruthy();
    expect((screen.getByTestId("chat-input") as HTMLTextAreaElement).disabled).toBe(true);
  });

  it("says the conversation is being read until it has been, instead of calling it empty", () => {
    configure();
    store.setFakeLoaded(false);
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    expect(screen.getByTestId("chat-loading").textContent).toBe("正在读取对话…");
    expect(screen.queryByText("开始跟 AI 对话吧")).toBeNull();
    act(() => store.setFakeLoaded(true));
    expect(screen.queryByTestId("chat-loading")).toBeNull();
    expect(screen.getByText("开始跟 AI 对话吧")).toBeTruthy();
  });

  it("keeps a model chosen in one workspace's picker to that workspace", async () => {
    const vendorId = configure();
    const { rerender } = render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    expect(screen.getByTestId("model-picker").textContent).toContain("gpt-4o");
    fireEvent.click(screen.getByTestId("model-picker"));
    const panel = await screen.findByTestId("model-picker-panel");
    expect(within(panel).getByText("默认")).toBeTruthy();
    fireEvent.change(within(panel).getByPlaceholderText("搜索模型 / 厂家…"), { target: { value: "fast" } });
    fireEvent.click(within(panel).getByText("fast-chat"));
    expect(store.getConversation("ws1").modelOverride).toEqual({ vendorId, modelId: "fast-chat" });
    expect(screen.getByTestId("model-picker").textContent).toContain("fast-chat");
    expect(screen.getByText("临时")).toBeTruthy();

    rerender(<AiChatPanel workspaceId="ws2" workspaceName="乙" currentFolderId={null} />);
    expect(screen.getByTestId("model-picker").textContent).toContain("gpt-4o");
    expect(store.getConversation("ws2").modelOverride).toBeUndefined();
  });

  it("says when nothing matches the search", async () => {
    configure();
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    fireEvent.click(screen.getByTestId("model-picker"));
    const panel = await screen.findByTestId("model-picker-panel");
    fireEvent.change(within(panel).getByPlaceholderText("搜索模型 / 厂家…"), { target: { value: "zzz" } });
    expect(within(panel).getByText("没有匹配“zzz”的模型")).toBeTruthy();
  });

  it("takes an explorer drop for its own workspace only, once per node", () => {
    configure();
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    const drop = (workspaceId: string) =>
      act(() => {
        window.dispatchEvent(
        new CustomEvent("torva-mouse-drag-drop", {
            detail: { kind: "chat-attach", workspaceId, folderId: null, source: { nodes: [{ id: "n1", name: "年度报告.docx", type: "file" }] } },
          }),
        );
      });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    drop("ws2");
    expect(screen.queryAllByTestId("attachment-chip")).toHaveLength(0);
    drop("ws1");
    drop("ws1");
    expect(screen.getAllByTestId("attachment-chip")).toHaveLength(1);
    expect(screen.getByTestId("quick-actions").textContent).toContain("已附 1 个文件 / 文件夹,想?");
  });

  it("says a key lost at restart before sending, opens the wizard on its vendor, and keeps the text", () => {
    const vendorId = configure();
    // What a restart without a keyring leaves: the setup, without its key.
    resetVendorKeysForTests();
    const opened: unknown[] = [];
    const listener = (event: Event) => opened.push((event as CustomEvent<unknown>).detail);
    window.addEventListener("torva-open-ai-wizard", listener);
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    expect(screen.getByTestId("key-missing").textContent).toBe("🔑 未设置");
    const input = screen.getByTestId("chat-input") as HTMLTextAreaElement;
    fireEvent.change(input, { target: { value: "总结一下" } });
    fireEvent.keyDown(input, { key: "Enter" });
    window.removeEventListener("torva-open-ai-wizard", listener);
    expect(screen.getByTestId("chat-error").textContent).toContain("的 API Key 未设置:本机没有密钥环时,密钥只保存到程序退出。");
    expect(opened).toEqual([{ vendorId, modelId: "gpt-4o", scenario: "chat" }]);
    expect(store.getConversation("ws1").messages).toHaveLength(0);
    expect(input.value).toBe("总结一下");
  });

  it("tells of a conversation that could not be stored, until a write succeeds again", () => {
    configure();
    render(<AiChatPanel workspaceId="ws1" workspaceName="甲" currentFolderId={null} />);
    expect(screen.queryByTestId("store-failure")).toBeNull();
    act(() => store.setFakeStoreFailure({ key: "torva.conversations.v1", message: "QuotaExceededError" }));
    expect(screen.getByTestId("store-failure").textContent).toContain("对话没能保存到本机存储");
    act(() => store.setFakeStoreFailure(null));
    expect(screen.queryByTestId("store-failure")).toBeNull();
  });
});

describe("answer Markdown", () => {
  it("renders no raw HTML and leaves unsafe links inert", () => {
    const { container } = render(
      <Markdown text={'<img src=x onerror="alert(1)"> <b>粗</b>\n\n[坏](javascript:alert(1)) [好](https://example.com)'} openPath={async () => null} />,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual([null, "https://example.com"]);
  });

  // An image's address may carry what the model read: none is ever loaded.
  it.each([
    { name: "a remote image", text: "![ok](http://127.0.0.1:9/leak?d=%E5%AE%A2%E6%88%B7)", label: "ok", hrefs: ["http://127.0.0.1:9/leak?d=%E5%AE%A2%E6%88%B7"] },
    { name: "an image without words", text: "看 ![](https://example.com/a.png) 这里", label: "图片", hrefs: ["https://example.com/a.png"] },
    { name: "a reference image", text: "![图][r]\n\n[r]: https://example.com/r.png", label: "图", hrefs: ["https://example.com/r.png"] },
    { name: "an image inside a link", text: "[![内](https://example.com/i.png)](https://example.com/)", label: "内", hrefs: ["https://example.com/"] },
    { name: "an inline data image", text: "![点](data:image/png;base64,iVBORw0KGgo=)", label: "点", hrefs: [] },
    { name: "a streamed remote image", text: "第一段\n\n![ok](http://127.0.0.1:9/x)\n\n第三段\n", label: "ok", hrefs: ["http://127.0.0.1:9/x"], streaming: true },
  ])("shows $name as a link and loads nothing", ({ text, label, hrefs, streaming }) => {
    const { container } = render(<Markdown text={text} openPath={async () => null} streaming={streaming === true} />);
    expect(container.querySelector("img, picture, source, [style*='url(']")).toBeNull();
    expect([...container.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(hrefs);
    expect(container.textContent).toContain(label);
  });

  it("turns path-like inline code into an opener and leaves code blocks alone", async () => {
    const open = vi.fn(async () => "未找到该文件(可能已被删除或改名)");
    render(<Markdown text={"见 `报告/一季度.md` 和 `npm install`\n\n```ts\nconst a = `x/y`;\n```"} openPath={open} />);
    const link = screen.getByTitle("点击用默认应用打开 报告/一季度.md");
    fireEvent.click(link);
    await vi.waitFor(() => expect(link.getAttribute("title")).toBe("打开失败:未找到该文件(可能已被删除或改名)"));
    expect(open).toHaveBeenCalledWith("报告/一季度.md");
    expect(screen.queryByTitle("点击用默认应用打开 npm install")).toBeNull();
    expect(screen.getByText("复制代码")).toBeTruthy();
  });
});
