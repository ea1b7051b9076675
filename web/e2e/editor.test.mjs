/**
 * The Markdown editor against the real `kestrelwin --serve` in Chromium: a
 * double click on a .md file opens it in the centre pane, typing saves by
 * itself, Ctrl+S and closing right after a key save at once, ribbon actions
 * land in the file as Markdown, printing builds its frame, HTML from a file
 * runs nothing and what the editor cannot show of it stays as written, and a
 * long document opens and scrolls from its outline. Text typed just before a
 * reload is saved or offered back when the file is opened again. Every check
 * of the file reads it back through the native command.
 *
 * Needs KESTRELWIN_BIN; screenshots go to KW_TEST_ARTIFACTS.
 */
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { invokeServe, keepSession, launchChromium, pageStoreArea, startServeHost, stop, tempDirs } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");
const FILE = "欢迎使用.md";
/** A one-pixel PNG. */
const PNG_1PX = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

/** About `size` characters of headings, lists, tables and code. */
function largeMarkdown(size) {
  const parts = [];
  for (let i = 1; parts.join("").length < size; i++) {
    parts.push(
      `# 第 ${i} 章 季度报告\n\n正文段落 ${i}:华东区域的客户合同续签情况良好,**重点客户**共计 ${i * 3} 家。\n\n`,
      `## 第 ${i}.1 节 明细\n\n- 项目 A ${i}\n- 项目 B ${i}\n  - 子项 ${i}\n\n1. 第一步\n2. 第二步\n\n`,
      `| 区域 | 金额 | 备注 |\n| --- | --- | --- |\n| 华东 | ${i * 100} | 正常 |\n| 华南 | ${i * 90} | 跟进 |\n\n`,
      "```ts\nconst total = items.reduce((sum, item) => sum + item.amount, 0);\n```\n\n",
    );
  }
  return parts.join("");
}

describe("Markdown editor in Chromium", { skip: !binary && "KESTRELWIN_BIN is not set" }, () => {
  let host;
  let context;
  let page;
  const temp = tempDirs();
  const errors = [];
  /** The questions the pages asked before they went (a reload while text was unsaved). */
  const leaveQuestions = [];
  let ids;

  /** A reload is the person's choice: the page's question before it goes is answered "leave"; any other box "cancel". */
  const answerDialogs = (on) =>
    on.on("dialog", (dialog) => {
      if (dialog.type() !== "beforeunload") return dialog.dismiss();
      leaveQuestions.push(dialog);
      return dialog.accept();
    });

  const shot = (name) => page.screenshot({ path: join(artifacts, `editor-${name}.png`) });
  const item = (name) => page.locator(`[data-item-id][data-node-name="${name}"]`);
  const status = () => page.getByTestId("editor-save-status");
  const prose = () => page.locator(".ProseMirror");
  const readFile = () =>
    page.evaluate((args) => window.__kestrel.invoke("read_resource_text", args), ids);
  const writeFile = (content) =>
    page.evaluate((args) => window.__kestrel.invoke("write_resource_text", args), { ...ids, content });

  async function fileContains(text, timeout = 5_000) {
    const end = Date.now() + timeout;
    let last = "";
    while (Date.now() < end) {
      last = await readFile();
      if (typeof text === "string" ? last.includes(text) : text.test(last)) return last;
      await page.waitForTimeout(100);
    }
    assert.fail(`the file does not contain ${String(text)}:\n${last.slice(0, 2000)}`);
  }

  async function openEditor() {
    await item(FILE).dblclick();
    await prose().waitFor({ timeout: 30_000 });
    const hostElement = page.getByTestId("editor-host");
    ids = {
      workspaceId: await hostElement.getAttribute("data-workspace-id"),
      resourceId: await hostElement.getAttribute("data-resource-id"),
    };
  }

  async function closeEditor() {
    await page.getByRole("button", { name: "关闭 (Esc)" }).click();
    await page.getByTestId("folder-view").waitFor();
  }

  /**
   * Puts the cursor at the end of the document and types on a new line; returns once the editor shows it.
   * The text gets the focus itself: a click on its middle may land on a table's column handle, which
   * takes the press and leaves the keys to whatever had the focus before.
   */
  async function typeAtEnd(text, on = page, clickText = null) {
    await on.bringToFront();
    const surface = on.locator(".ProseMirror");
    // A page just brought to the front takes keys after a real click; a short text has no table to miss.
    if (clickText === null) await surface.focus();
    else await surface.getByText(clickText).click();
    await on.keyboard.press("Control+End");
    await on.keyboard.press("Enter");
    await on.keyboard.type(text);
    await surface.getByText(text).waitFor();
  }

  async function selectText(text) {
    await page.evaluate((wanted) => {
      const root = document.querySelector(".ProseMirror");
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent.indexOf(wanted);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + wanted.length);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        return;
      }
      throw new Error(`no text ${wanted}`);
    }, text);
    await page.waitForTimeout(50);
  }

  /** Another tab of the same browser showing the open file. */
  async function openSecondPage() {
    const other = await context.newPage();
    other.on("pageerror", (error) => errors.push(String(error)));
    answerDialogs(other);
    await other.goto(host.address);
    await other.locator(`[data-item-id][data-node-name="${FILE}"]`).dblclick({ timeout: 60_000 });
    return other;
  }

  /**
   * Reloads `on` while its text is unsaved (it asks first) and opens the file again. Until the file holds
   * `typed`, the text must be offered back: it is taken back, and the answer is true. Screenshots of the
   * offer and of the text taken back go under `shots` when given.
   */
  async function reloadAndReopen(on, typed, shots = null) {
    const asked = leaveQuestions.length;
    await on.reload();
    assert.equal(leaveQuestions.length, asked + 1, "the page did not ask before it went");
    await on.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    await on.locator(`[data-item-id][data-node-name="${FILE}"]`).dblclick();
    await on.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    const offer = on.getByTestId("editor-draft-dialog");
    let offered = false;
    for (const end = Date.now() + 15_000; !offered && Date.now() < end; await on.waitForTimeout(100)) {
      offered = (await offer.count()) > 0;
      if (!offered && (await readFile()).includes(typed)) return false;
    }
    assert.ok(offered, `the text typed was neither saved nor offered back: ${typed}`);
    if (shots !== null) await on.screenshot({ path: join(artifacts, `editor-${shots}-offered.png`) });
    await offer.getByRole("button", { name: "恢复" }).click();
    await offer.waitFor({ state: "detached" });
    if (shots !== null) await on.screenshot({ path: join(artifacts, `editor-${shots}-restored.png`) });
    return true;
  }

  /** How many drafts the program keeps for the editor. */
  const draftsKept = async () => (await draftTexts()).length;

  /** The file's ids, from the editor opened and closed when no case has opened it yet. */
  async function knowFile() {
    if (ids !== undefined) return;
    await openEditor();
    await closeEditor();
  }

  /** The texts of the drafts the program keeps for the editor. */
  const draftTexts = async () => {
    const entries = await pageStoreArea(host, "drafts");
    const texts = [];
    for (const [key, content] of Object.entries(entries)) {
      if (key.includes(".origin.")) continue;
      const draft = JSON.parse(content);
      if (typeof draft.text === "string") {
        texts.push(draft.text);
        continue;
      }
      // A draft kept as a change of its page's origin: the origin's id, a line end, then its text.
      const origin = entries[`${key}.origin.${draft.owner}`] ?? "";
      const from = origin.slice(origin.indexOf("\n") + 1);
      texts.push(from.slice(0, draft.change.at) + draft.change.insert + from.slice(draft.change.at + draft.change.cut));
    }
    return texts;
  };

  /** Waits until a draft the program keeps contains `text`. */
  async function draftHolds(on, text, timeout = 15_000) {
    for (const end = Date.now() + timeout; Date.now() < end; await on.waitForTimeout(100)) {
      if ((await draftTexts()).some((draft) => draft.includes(text))) return;
    }
    assert.fail(`no draft holds ${text}`);
  }

  /** From now on the page's saves are refused, as when the program cannot be reached. */
  const refuseSaves = (on) =>
    on.evaluate(() => {
      const bridge = window.__kestrel;
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (command, args) => (command === "write_resource_text" ? Promise.reject(new Error("无法连接到程序")) : invoke(command, args));
    });

  /** Reloads the page, which asks first as its text is unsaved, and waits for the folder view. */
  async function reloadUnsaved(on) {
    const asked = leaveQuestions.length;
    await on.reload();
    assert.equal(leaveQuestions.length, asked + 1, "the page did not ask before it went");
    await on.getByTestId("folder-view").waitFor({ timeout: 60_000 });
  }

  async function ribbonTab(name) {
    await page.getByRole("tab", { name }).click();
  }

  async function confirmDialog() {
    await page.getByTestId("editor-dialog").getByRole("button", { name: "确定" }).click();
    await page.getByTestId("editor-dialog").waitFor({ state: "detached" });
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    host = await startServeHost(binary, temp.make("kw-e2e-editor-data-"));
    await keepSession(host, { userId: "4343", loginName: "editor", userName: "编辑者" });
    context = await launchChromium(temp.make("kw-e2e-editor-chromium-"), { viewport: { width: 1440, height: 900 } });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (error) => errors.push(String(error)));
    answerDialogs(page);
    await page.goto(host.address);
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
  });

  // One case's leftovers never reach the next: no offer left open, no draft (the open editor is the next case's start).
  afterEach(async () => {
    if (page === undefined || page.isClosed()) return;
    const offer = page.getByTestId("editor-draft-dialog");
    if ((await offer.count()) > 0) {
      await offer.getByRole("button", { name: "放弃" }).click();
      await offer.waitFor({ state: "detached" });
    }
    const keys = Object.keys(await pageStoreArea(host, "drafts"));
    if (keys.length > 0) await invokeServe(host, "page_store_write", { area: "drafts", puts: [], removes: keys });
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  it("opens a .md file by double click and saves typing by itself", async () => {
    await openEditor();
    await page.getByTestId("editor-host-header").getByText(FILE).waitFor();
    await shot("ribbon-home");
    await typeAtEnd("自动保存的一行 autosave");
    await page.getByTestId("editor-dirty").waitFor();
    await status().filter({ hasText: "已保存" }).waitFor();
    await fileContains("自动保存的一行 autosave");
    await page.locator('[data-testid="editor-save-status"][data-status="idle"]').waitFor({ state: "attached" });
    assert.equal(await page.getByTestId("editor-dirty").count(), 0);
  });

  it("Ctrl+S writes at once", async () => {
    await typeAtEnd("立即保存 ctrl-s");
    await page.keyboard.press("Control+s");
    // Well before the 800 ms of the timer.
    await fileContains("立即保存 ctrl-s", 600);
  });

  it("a letter typed and taken back leaves nothing unsaved, and nothing is written", async () => {
    await typeAtEnd("回到原文");
    await fileContains("回到原文");
    await page.locator('[data-testid="editor-save-status"][data-status="idle"]').waitFor({ state: "attached" });
    const before = await readFile();
    await page.keyboard.type("字");
    await page.getByTestId("editor-dirty").waitFor();
    await page.keyboard.press("Backspace");
    await page.getByTestId("editor-dirty").waitFor({ state: "detached" });
    await shot("typed-back");
    assert.equal(await status().getAttribute("data-status"), "idle");
    assert.equal(await readFile(), before);
  });

  it("bold, heading, table, formula and emoji from the ribbon land in the file as Markdown", async () => {
    await typeAtEnd("加粗这里");
    await selectText("加粗这里");
    await page.getByTestId("cmd-format.bold").click();
    await fileContains("**加粗这里**");

    await typeAtEnd("二级标题");
    await page.getByTestId("cmd-block.heading-2").click();
    // The new line carries on the bold of the line before, as in any word processor.
    await fileContains(/## (\*\*)?二级标题/);

    await ribbonTab("插入");
    await shot("ribbon-insert");
    await prose().click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.getByTestId("cmd-insert.mathInline").click();
    await page.getByTestId("editor-dialog").waitFor();
    await shot("dialog-formula");
    await confirmDialog();
    await fileContains("$x^2 + y^2 = 1$");

    await page.getByTestId("cmd-insert.emoji").click();
    await page.getByTestId("emoji-panel").waitFor();
    await shot("emoji-panel");
    await page.getByTestId("emoji-panel").getByRole("button", { name: "😀" }).click();
    await fileContains("😀");

    await page.getByTestId("cmd-insert.table").click();
    await page.getByLabel("行数").fill("2");
    await confirmDialog();
    // The cursor is now in the table: the table tab opens by itself.
    await page.getByRole("tab", { name: "表格", selected: true }).waitFor();
    await shot("ribbon-table");
    await fileContains("| --- | --- | --- |");
  });

  it("prints through a frame of its own", async () => {
    await page.evaluate(() => {
      window.__printed = 0;
      new MutationObserver((records) => {
        for (const record of records)
          for (const node of record.addedNodes)
            if (node instanceof HTMLIFrameElement && node.dataset.printFrame !== undefined) {
              node.contentWindow.print = () => {
                window.__printed += 1;
                window.__printedHtml = node.contentDocument.body.innerHTML;
              };
            }
      }).observe(document.body, { childList: true });
    });
    await page.getByRole("button", { name: "打印" }).click();
    await page.waitForFunction(() => window.__printed === 1);
    assert.match(await page.evaluate(() => window.__printedHtml), /加粗这里/);
    await page.waitForFunction(() => document.querySelector("iframe[data-print-frame]") === null, null, { timeout: 3_000 });
  });

  it("a pasted picture is stored beside the document and shown from there", async () => {
    await prose().click();
    await page.keyboard.press("Control+End");
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], "粘贴的图片.png", { type: "image/png" }));
      document.querySelector(".ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, PNG_1PX);
    const image = prose().locator('img[alt="粘贴的图片.png"]');
    await image.waitFor();
    // The address answers with the stored bytes.
    await page.waitForFunction(() => document.querySelector('.ProseMirror img[alt="粘贴的图片.png"]')?.naturalWidth === 1);
    const src = await image.getAttribute("src");
    await fileContains(`![粘贴的图片.png](${src})`);
    // The tree shows the new file.
    await page.locator('[role="treeitem"][data-node-name="粘贴的图片.png"]').waitFor();
  });

  it("closing right after a key saves the text first", async () => {
    await ribbonTab("开始");
    await typeAtEnd("关闭前的最后一句");
    await closeEditor();
    await fileContains("关闭前的最后一句");
  });

  it("runs nothing from HTML in a file", async () => {
    await writeFile('# 安全\n\n<img src="x" onerror="window.__pwned = 1">\n\n<script>window.__pwned = 2</script>\n\n正文\n');
    await openEditor();
    await prose().getByText("正文").waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await closeEditor();
  });

  it("a word changed and saved leaves every other block of the file byte for byte", async () => {
    const kept = [
      "<!-- 注释留着 -->",
      "Setext 标题\n===========",
      "版权 &copy; 2026 <not a tag> 与脚注[^1]。",
      "参考[链接][r]的一段。",
      "[r]: https://example.com/r \"T\"",
      "[^1]: 脚注正文。",
      "* 星号一\n* 星号二",
      "+ 加号一\n+ 加号二",
      "| a |  b   |\n|---|:----:|\n| 1 |   2  |",
      "    缩进代码\n    第二行",
    ];
    // The paragraph changed has a soft line break: it stays one.
    const before = `${kept.slice(0, 5).join("\n\n")}\n\n要改的 某句\n软换行之后。\n\n${kept.slice(5).join("\n\n")}\n`;
    await writeFile(before);
    await openEditor();
    await prose().getByText("软换行之后。").waitFor();
    await selectText("某句");
    await page.keyboard.type("这句");
    await page.keyboard.press("Control+s");
    const saved = await fileContains("要改的 这句");
    assert.equal(saved, before.replace("要改的 某句", "要改的 这句"));
    await closeEditor();
    // Opened and closed with nothing typed, the file is not touched.
    await openEditor();
    await prose().getByText("软换行之后。").waitFor();
    await closeEditor();
    assert.equal(await readFile(), saved);
  });

  it("a file's raw HTML covers nothing, and nesting past the editor's depth opens as text", async () => {
    await writeFile(
      '<p style="position:fixed;inset:0;z-index:2147483647;background:#fff">会话已过期，请重新登录</p>\n\n' +
        '<mark data-color="red;background:url(https://a.example/x.png);position:fixed">标记</mark>\n\n正文\n',
    );
    await openEditor();
    await prose().getByText("正文").waitFor();
    await shot("hostile-overlay");
    const close = page.getByRole("button", { name: "关闭 (Esc)" });
    const box = await close.boundingBox();
    // What is under the close button's centre is the button itself, not the file's text.
    const onTop = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.textContent ?? "", {
      x: box.x + box.width / 2,
      y: box.y + box.height / 2,
    });
    assert.equal(onTop, "关闭 (Esc)");
    const styles = await prose().evaluate((root) => [...root.querySelectorAll("[style]")].map((element) => element.getAttribute("style")));
    assert.deepEqual(styles.filter((style) => /position|inset|z-index|url\(/.test(style)), []);
    await closeEditor();

    const deep = `${"- ".repeat(400)}最深处\n\n${">".repeat(800)} 引用深处\n\n之后\n`;
    await writeFile(deep);
    await openEditor();
    await prose().getByText("之后").waitFor();
    assert.match(await prose().innerText(), /最深处/);
    await closeEditor();
    assert.equal(await readFile(), deep);
  });

  it("a word typed beside `$$`, a lazy quote and raw HTML changes only its paragraph, which keeps its HTML", async () => {
    const before =
      "第一段。\n\nReturn `$$`-format hashes.\n\nTitle\n=====\n\n" +
      "> 1. first\n>    > nested\n> 2. second\nlazy line\n\n" +
      '<p align="center">\n  <a href="https://x.org"><img src="b.svg"></a>\n</p>\n\n' +
      "按 <kbd>Ctrl</kbd> <!-- 注 --> 花 $5 和 $10 的尾句\n";
    await writeFile(before);
    await openEditor();
    await prose().getByText("lazy line").waitFor();
    await shot("raw-html");
    assert.match(await prose().innerText(), /<p align="center">/);
    assert.match(await prose().innerText(), /<kbd>Ctrl<\/kbd>/);
    await selectText("尾句");
    await page.keyboard.type("尾句 zebra");
    await page.keyboard.press("Control+s");
    const saved = await fileContains("zebra");
    assert.equal(saved, before.replace("尾句", "尾句 zebra"));
    await closeEditor();
  });

  it("opens a long document and scrolls to a heading from the outline", async () => {
    // Long enough for an outline of hundreds of headings, short enough for a quick suite; the bench opens 1 MB.
    const markdown = largeMarkdown(100_000);
    await writeFile(markdown);
    const started = Date.now();
    await item(FILE).dblclick();
    await prose().locator("h1").first().waitFor({ timeout: 30_000 });
    console.log(`# a ${markdown.length}-character document opened in ${Date.now() - started} ms`);
    const outline = page.getByTestId("editor-outline");
    await outline.getByRole("link").nth(40).waitFor();
    await shot("outline");
    const scroller = page.getByTestId("editor-scroller");
    assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);
    await outline.getByRole("link", { name: "第 20 章 季度报告" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="editor-scroller"]').scrollTop > 1000);
    // The outline marks the heading scrolled to.
    await outline.locator("a[data-active]", { hasText: "第 20 章 季度报告" }).waitFor();
    // Nothing was written by opening.
    assert.equal(await readFile(), markdown);
    await closeEditor();
  });

  it("types into a long document far from its beginning: after a heading reached from the outline, and at its end", async () => {
    // Thousands of blocks: the page lays out only those near the screen and the cursor.
    const markdown = largeMarkdown(100_000);
    await writeFile(markdown);
    await item(FILE).dblclick();
    await prose().locator('[contenteditable="true"] h1, h1').first().waitFor({ timeout: 30_000 });
    await page.locator('.ProseMirror[contenteditable="true"].is-near-only').waitFor({ timeout: 30_000 });
    const outline = page.getByTestId("editor-outline");
    await outline.getByRole("link", { name: "第 300 章 季度报告" }).click();
    await outline.locator("a[data-active]", { hasText: "第 300 章 季度报告" }).waitFor();
    // The heading stands at the top of the text's area.
    await page.waitForFunction((text) => {
      const heading = [...document.querySelectorAll(".ProseMirror h1")].find((h) => h.textContent === text);
      const area = document.querySelector('[data-testid="editor-scroller"]').getBoundingClientRect();
      const top = heading === undefined ? -1 : heading.getBoundingClientRect().top - area.top;
      return heading?.getClientRects().length > 0 && top >= 0 && top < 100;
    }, "第 300 章 季度报告");
    await shot("long-middle");
    // The cursor is at the heading's start: typed there, the text lands before its words in the file.
    await page.keyboard.type("甲乙");
    await fileContains("# 甲乙第 300 章 季度报告");
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("文末补充");
    const saved = await fileContains(/文末补充\s*$/);
    const headings = (text) => text.match(/^# .*$/gm);
    assert.deepEqual(headings(saved.replace("甲乙", "")), headings(markdown));
    assert.equal(saved.split("甲乙").length, 2);
    await closeEditor();
  });

  it("reloading the page right after a key keeps the text", async () => {
    await writeFile("# 重新载入\n\n正文\n");
    await openEditor();
    await typeAtEnd("重新载入前的最后一句");
    // The page asks first, keeps the text as a draft and sends its save as it leaves.
    const asked = leaveQuestions.length;
    await page.reload();
    assert.equal(leaveQuestions.length, asked + 1);
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    await fileContains("重新载入前的最后一句");
    // Started again, the page finds the file holds the draft's text and lets the draft go, the file unopened.
    let drafts = await draftsKept(page);
    for (const end = Date.now() + 10_000; drafts > 0 && Date.now() < end; drafts = await draftsKept(page)) {
      await page.waitForTimeout(200);
    }
    assert.equal(drafts, 0);
  });

  it("reloading while a save has not answered yet keeps the words typed after it", async () => {
    await writeFile("# 保存未答复\n\n正文\n");
    await openEditor();
    // The first save reaches the native side, but the page never sees its answer.
    await page.evaluate(() => {
      const bridge = window.__kestrel;
      const invoke = bridge.invoke.bind(bridge);
      let held = false;
      bridge.invoke = (name, args) => {
        if (name !== "write_resource_text" || held) return invoke(name, args);
        held = true;
        window.__firstWrite = invoke(name, args).then(() => "answered");
        return new Promise(() => undefined);
      };
    });
    await typeAtEnd("先保存的一句", page, "正文");
    await page.keyboard.press("Control+s");
    await page.waitForFunction(() => window.__firstWrite !== undefined);
    assert.equal(await page.evaluate(() => window.__firstWrite), "answered");
    await page.keyboard.type("未答复时补上的一句");
    await prose().getByText("未答复时补上的一句", { exact: false }).waitFor();
    assert.equal(await reloadAndReopen(page, "先保存的一句未答复时补上的一句"), false);
    await fileContains("先保存的一句未答复时补上的一句");
    await closeEditor();
  });

  it("a second page on the same file asks before its save would write over the other's", async () => {
    await writeFile("# 两个标签页\n\n原文\n");
    await openEditor();
    const other = await openSecondPage();
    await other.locator(".ProseMirror").getByText("原文").waitFor({ timeout: 30_000 });
    const conflict = (on) => on.getByTestId("editor-conflict-dialog");

    // The first page saves; the second still holds the text it read, and its save asks.
    await typeAtEnd("第一页的修改", page, "原文");
    await page.keyboard.press("Control+s");
    await fileContains("第一页的修改");
    await typeAtEnd("第二页的修改", other, "原文");
    await other.keyboard.press("Control+s");
    await conflict(other).waitFor();
    await other.screenshot({ path: join(artifacts, "editor-conflict.png") });
    assert.doesNotMatch(await readFile(), /第二页的修改/);
    // Reloaded, the second page shows the first one's text.
    await conflict(other).getByRole("button", { name: "重新载入" }).click();
    await other.locator(".ProseMirror").getByText("第一页的修改").waitFor();
    assert.equal(await other.locator(".ProseMirror").getByText("第二页的修改").count(), 0);

    // Another writer changes the file again: overwrite writes the second page's text over it.
    await writeFile("# 两个标签页\n\n外部的修改\n");
    await typeAtEnd("第二页覆盖", other, "原文");
    await other.keyboard.press("Control+s");
    await conflict(other).getByRole("button", { name: "覆盖" }).click();
    const kept = await fileContains("第二页覆盖");
    assert.doesNotMatch(kept, /外部的修改/);
    await other.close();
    await page.bringToFront();
    await closeEditor();
  });

  for (const { delay, lost } of [
    { delay: 0, lost: false },
    { delay: 300, lost: false },
    // As when the browser cancels the save with its page before the program has read it.
    { delay: 0, lost: true },
  ]) {
    const name = lost ? "whose save never reaches the program is offered back" : "is saved, or offered back";
    it(`a word typed into a file over 64 KiB and reloaded after ${delay} ms ${name} and restored`, async (t) => {
      const markdown = `# 大文件\n\n第一段的结尾\n\n${largeMarkdown(70_000)}`;
      // A browser lets requests outlive their page only up to 64 KiB in all: this save cannot be one of them.
      assert.ok(Buffer.byteLength(JSON.stringify({ ...ids, content: markdown })) > 64 * 1024);
      await writeFile(markdown);
      await openEditor();
      await page.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
      const word = `补充${delay}毫秒${lost ? "未送达" : ""}`;
      if (lost) {
        await page.evaluate(() => {
          const bridge = window.__kestrel;
          const invoke = bridge.invoke.bind(bridge);
          bridge.invoke = (command, args) => (command === "write_resource_text" ? new Promise(() => undefined) : invoke(command, args));
        });
      }
      await prose().getByText("第一段的结尾").click();
      await page.keyboard.press("End");
      await page.keyboard.type(word);
      await prose().getByText(`第一段的结尾${word}`).waitFor();
      await page.waitForTimeout(delay);
      const offered = await reloadAndReopen(page, word, lost ? "large-draft" : null);
      t.diagnostic(offered ? "the text was offered back" : "the save landed as the page went");
      if (lost) assert.equal(offered, true);
      await prose().getByText(`第一段的结尾${word}`).waitFor();
      const saved = await fileContains(`第一段的结尾${word}\n`, 15_000);
      assert.equal(saved.split(word).length, 2);
      assert.equal(saved.replace(word, ""), markdown);
      await closeEditor();
    });
  }

  it("text whose save was refused over another page's, then reloaded, is offered back and restorable", async () => {
    await writeFile("# 两页草稿\n\n原文\n");
    await openEditor();
    const other = await openSecondPage();
    await other.locator(".ProseMirror").getByText("原文").waitFor({ timeout: 30_000 });
    await typeAtEnd("第一页存下的", page, "原文");
    await page.keyboard.press("Control+s");
    await fileContains("第一页存下的");
    await typeAtEnd("第二页没存上的", other, "原文");
    await other.keyboard.press("Control+s");
    const conflict = other.getByTestId("editor-conflict-dialog");
    await conflict.getByRole("button", { name: "取消" }).click();
    await conflict.waitFor({ state: "detached" });

    assert.equal(await reloadAndReopen(other, "第二页没存上的", "refused-draft"), true);
    await other.locator(".ProseMirror").getByText("第二页没存上的").waitFor();
    // Taken back, the text is saved over the file as it is now, which the offer said.
    const saved = await fileContains("第二页没存上的", 10_000);
    assert.doesNotMatch(saved, /第一页存下的/);
    // Saved, the draft is gone: opened again, nothing is offered.
    await other.locator(".ProseMirror").getByText("第二页没存上的").waitFor();
    await other.getByTestId("editor-dirty").waitFor({ state: "detached", timeout: 10_000 });
    await other.getByRole("button", { name: "关闭 (Esc)" }).click();
    await other.locator(`[data-item-id][data-node-name="${FILE}"]`).dblclick();
    await other.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    await other.waitForTimeout(1_000);
    assert.equal(await other.getByTestId("editor-draft-dialog").count(), 0);
    await other.close();
    await page.bringToFront();
    await closeEditor();
  });

  it("text typed after the file changed on disk, then reloaded, is offered back", async () => {
    await writeFile("# 磁盘上的更改\n\n原文\n");
    await openEditor();
    await writeFile("# 磁盘上的更改\n\n别处写的\n");
    await typeAtEnd("更改后打的字", page, "原文");
    // The save 800 ms later finds the file changed and asks; the page is reloaded without an answer.
    await page.getByTestId("editor-conflict-dialog").waitFor();
    assert.equal(await reloadAndReopen(page, "更改后打的字"), true);
    await prose().getByText("更改后打的字").waitFor();
    await fileContains("更改后打的字", 10_000);
    await closeEditor();
  });

  it("恢复 after another writer changed the file says so, shows both changes and keeps both", async () => {
    await knowFile();
    await writeFile("# 另一写入者\n\n第一段\n\n最后一段\n");
    await openEditor();
    await page.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    await refuseSaves(page);
    await prose().getByText("第一段").click();
    await page.keyboard.press("End");
    await page.keyboard.type("我的改动");
    await draftHolds(page, "第一段我的改动");
    await reloadUnsaved(page);
    await writeFile("# 另一写入者\n\n第一段\n\n最后一段别处改了\n");
    await item(FILE).dblclick();
    const offer = page.getByTestId("editor-draft-dialog");
    await offer.waitFor({ timeout: 30_000 });
    await offer.getByTestId("editor-draft-changed-since").waitFor();
    assert.match(await offer.getByTestId("editor-draft-excerpt").innerText(), /第一段我的改动/);
    assert.match(await offer.getByTestId("editor-draft-other-change").innerText(), /最后一段别处改了/);
    await shot("draft-changed-since");
    await offer.getByRole("button", { name: "恢复" }).click();
    await offer.waitFor({ state: "detached" });
    const saved = await fileContains("第一段我的改动", 15_000);
    assert.equal(saved, "# 另一写入者\n\n第一段我的改动\n\n最后一段别处改了\n");
    await closeEditor();
  });

  it("17 s of steady typing: a save goes out while the keys come, and a crashed tab's text is offered back", async () => {
    await knowFile();
    await writeFile("# 持续输入\n\n开头\n");
    const other = await context.newPage();
    other.on("pageerror", (error) => errors.push(String(error)));
    answerDialogs(other);
    await other.goto(host.address);
    await other.locator(`[data-item-id][data-node-name="${FILE}"]`).dblclick({ timeout: 60_000 });
    await other.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    // Saves go out but never answer: what the file lacks lives in the page and in its draft.
    await other.evaluate(() => {
      const bridge = window.__kestrel;
      const invoke = bridge.invoke.bind(bridge);
      window.__writes = [];
      bridge.invoke = (command, args) => {
        if (command !== "write_resource_text") return invoke(command, args);
        window.__writes.push(args.content);
        return new Promise(() => undefined);
      };
    });
    await other.locator(".ProseMirror").getByText("开头").click();
    await other.keyboard.press("End");
    const typed = "持续不断地输入文字".repeat(13).slice(0, 114);
    await other.keyboard.type(typed, { delay: 150 });
    const writes = await other.evaluate(() => window.__writes);
    assert.ok(writes.length > 0, "no save went out while the person typed");
    assert.ok(!writes[0].includes(typed), "the first save waited for the keys to stop");
    await draftHolds(other, `开头${typed}`);
    // The renderer goes down at once: no page-hide, no unload, no last save.
    const crashed = new Promise((resolve) => other.once("crash", resolve));
    const cdp = await context.newCDPSession(other);
    void cdp.send("Page.crash").catch(() => undefined);
    await crashed;
    await other.close().catch(() => undefined);

    await page.bringToFront();
    await openEditor();
    const offer = page.getByTestId("editor-draft-dialog");
    await offer.waitFor({ timeout: 30_000 });
    await offer.getByRole("button", { name: "恢复" }).click();
    await offer.waitFor({ state: "detached" });
    await fileContains(`开头${typed}\n`, 15_000);
    await closeEditor();
  });

  it("a file moved to another workspace offers its kept text there", async () => {
    const workspace = await page.evaluate(() =>
      window.__kestrel.invoke("create_workspace", { params: { name: "搬入的空间", type: "personal", icon: "folder", locked: false } }),
    );
    await knowFile();
    await writeFile("# 要搬走的文件\n\n原文\n");
    await openEditor();
    await page.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    await refuseSaves(page);
    await typeAtEnd("搬走之前打的字", page, "原文");
    await draftHolds(page, "搬走之前打的字");
    await reloadUnsaved(page);
    await page.evaluate((args) => window.__kestrel.invoke("move_resource", { params: args }), {
      resourceId: ids.resourceId,
      targetWorkspaceId: workspace.id,
      targetParentId: null,
    });
    await page.getByTestId(`tree-workspace-${workspace.id}`).click();
    await page.waitForFunction((id) => document.querySelector("[data-testid=main-view]")?.getAttribute("data-active-workspace") === id, workspace.id);
    await openEditor();
    assert.equal(ids.workspaceId, workspace.id);
    const offer = page.getByTestId("editor-draft-dialog");
    await offer.waitFor({ timeout: 30_000 });
    await offer.getByRole("button", { name: "恢复" }).click();
    await offer.waitFor({ state: "detached" });
    await fileContains("搬走之前打的字", 15_000);
    await closeEditor();
  });

  it("raised no page errors", () => {
    assert.deepEqual(errors, []);
  });
});
