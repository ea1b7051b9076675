/**
 * The explorer against the real `kestrelwin --serve` in Chromium: folders
 * and files are created, renamed, moved by dragging, copied and pasted,
 * real files are imported through the file pickers, the details pane shows
 * a document's facts and a PDF's first page, the tree's filter finds a
 * file, a folder is exported next to a same-name file, and a file is
 * deleted. Afterwards the index on disk is read through the headless host
 * and compared with what the page showed.
 *
 * The page is signed in by the stored session keys, so the cold start
 * switches to that account's profile without a platform server.
 *
 * Needs KESTRELWIN_BIN; screenshots go to KW_TEST_ARTIFACTS.
 */
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { docxBytes, pdfBytes } from "./fixtures.mjs";
import { headless as runHeadless, keepSession, launchChromium, tempDirs, startServeHost, stop } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");
const USER_ID = "4242";
const LONG_NAME = "二〇二六年第一季度华东区域重点客户合同续签情况汇总与风险评估说明（最终修订版）.txt";

/**
 * Runs requests through `kestrelwin --headless` one at a time (the host
 * works on lines concurrently, and the later ones need the profile switch).
 */
const headless = (dataHome, requests) => runHeadless(binary, dataHome, requests);

const namesOf = (nodes) => nodes.map((n) => n.name).sort();
const find = (nodes, name) => nodes.find((n) => n.name === name);

describe("explorer in Chromium", { skip: !binary && "KESTRELWIN_BIN is not set" }, () => {
  let host;
  let context;
  let page;
  const temp = tempDirs();
  const dir = (prefix) => temp.make(prefix);
  let dataHome;
  let files;
  let exportDir;
  const errors = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `explorer-${name}.png`) });
  const item = (name) => page.locator(`[data-item-id][data-node-name="${name}"]`);
  const treeNode = (name) => page.locator(`[role=treeitem][data-node-name="${name}"]`);
  const menuItem = (label) => page.getByRole("menuitem", { name: label });
  const blank = () => page.getByTestId("folder-scroll").click({ button: "right", position: { x: 300, y: 560 } });

  async function renameTo(name) {
    const input = page.getByTestId("rename-input");
    await input.waitFor();
    await input.fill(name);
    await input.press("Enter");
    await item(name).waitFor();
  }

  async function backToRoot() {
    await page.locator("nav[aria-label=breadcrumb] button").first().click();
    await page.getByTestId("folder-count").waitFor();
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    dataHome = dir("kw-e2e-explorer-data-");
    files = dir("kw-e2e-explorer-files-");
    exportDir = dir("kw-e2e-explorer-export-");
    writeFileSync(join(files, "报告.docx"), docxBytes(["季度经营报告", "甲方：华东贸易有限公司"]));
    writeFileSync(join(files, "季度报表.pdf"), pdfBytes("Quarterly report 2026"));
    mkdirSync(join(files, "批量"));
    for (let i = 1; i <= 50; i++) writeFileSync(join(files, "批量", `记录-${String(i).padStart(2, "0")}.txt`), `第 ${i} 条记录\n`);
    mkdirSync(join(files, "两万个文件"));
    for (let i = 1; i <= 20_000; i++) writeFileSync(join(files, "两万个文件", `记录-${String(i).padStart(5, "0")}.txt`), `第 ${i} 条记录\n`);
    host = await startServeHost(binary, dataHome);
    await keepSession(host, { userId: USER_ID, loginName: "explorer", userName: "资源管理员" });
    context = await launchChromium(dir("kw-e2e-explorer-chromium-"), { viewport: { width: 1440, height: 900 } });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(host.address);
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  it("starts on the account's profile with its default workspace", async () => {
    await item("欢迎使用.md").waitFor();
    await page.getByTestId("folder-count").filter({ hasText: "(1 项)" }).waitFor();
  });

  it("creates folders and files, and renames them inline", async () => {
    await blank();
    await menuItem(/新建文件夹/).click();
    await renameTo("合同资料");
    await blank();
    await menuItem(/新建文件夹/).click();
    await renameTo("归档");
    await blank();
    await menuItem(/新建文件/).last().hover();
    await menuItem(/空白文件/).click();
    await renameTo("草稿.txt");
    await item("草稿.txt").click({ button: "right" });
    await menuItem(/重命名/).click();
    await renameTo("说明.txt");
    await blank();
    await menuItem(/新建文件/).last().hover();
    await menuItem(/空白文件/).click();
    await renameTo(LONG_NAME);
    assert.equal(await item("草稿.txt").count(), 0);
  });

  it("imports a Word document and a PDF through the file picker", async () => {
    await blank();
    const chooser = page.waitForEvent("filechooser");
    await menuItem(/导入文件…/).click();
    await (await chooser).setFiles([join(files, "报告.docx"), join(files, "季度报表.pdf")]);
    await item("报告.docx").waitFor();
    await item("季度报表.pdf").waitFor();
    await page.getByText("✅ 导入完成").waitFor();
  });

  it("imports a folder of 50 files with its structure", async () => {
    await blank();
    const chooser = page.waitForEvent("filechooser");
    await menuItem(/导入文件夹…/).click();
    await (await chooser).setFiles(join(files, "批量"));
    await item("批量").waitFor({ timeout: 30_000 });
    await item("批量").dblclick();
    await page.getByTestId("folder-count").filter({ hasText: "(50 项)" }).waitFor();
    await item("记录-01.txt").waitFor();
    await backToRoot();
  });

  it("imports a folder of 20,000 files picked in the page", async () => {
    await blank();
    const chooser = page.waitForEvent("filechooser");
    await menuItem(/导入文件夹…/).click();
    await (await chooser).setFiles(join(files, "两万个文件"));
    await item("两万个文件").waitFor({ timeout: 240_000 });
    await item("两万个文件").dblclick();
    await page.getByTestId("folder-count").filter({ hasText: /\(20,?000 项\)/ }).waitFor({ timeout: 60_000 });
    await item("记录-00001.txt").waitFor();
    await backToRoot();
  });

  it("shows the details of a document and the first page of a PDF", async () => {
    await item("报告.docx").click();
    await page.getByTestId("details-tab").click();
    const basics = page.getByTestId("details-basics");
    await basics.getByText("Word 文档").waitFor();
    await page.getByTestId("metadata-badge").waitFor();
    await item("季度报表.pdf").click();
    await page.locator("[data-testid=pdf-preview][data-rendered=true]").waitFor({ timeout: 60_000 });
    await page.getByTestId("details-basics").getByText("PDF 文档").waitFor();
    await shot("three-panes");
  });

  it("moves a file into a folder by dragging it", async () => {
    const from = await item("说明.txt").boundingBox();
    const to = await item("合同资料").boundingBox();
    await page.mouse.move(from.x + 40, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 60, from.y + from.height / 2 + 10, { steps: 4 });
    await page.mouse.move(to.x + 60, to.y + to.height / 2, { steps: 8 });
    await page.getByTestId("drag-ghost").waitFor();
    assert.equal(await page.getByTestId("drag-ghost").getAttribute("data-status"), "valid");
    await page.mouse.up();
    await item("说明.txt").waitFor({ state: "detached" });
    await item("合同资料").dblclick();
    await item("说明.txt").waitFor();
    await backToRoot();
  });

  it("copies a file and pastes it into another folder", async () => {
    await item("报告.docx").click();
    await page.keyboard.press("Control+c");
    await item("归档").click();
    await page.waitForTimeout(400);
    await page.keyboard.press("Control+v");
    await page.waitForTimeout(300);
    await item("归档").dblclick();
    await item("报告.docx").waitFor();
    await backToRoot();
    await item("报告.docx").waitFor();
  });

  it("pastes a copy where its source stands under the next free name", async () => {
    await item("报告.docx").click();
    await page.keyboard.press("Control+c");
    await page.keyboard.press("Control+v");
    await item("报告 (1).docx").waitFor();
    assert.equal(await page.getByText(/粘贴失败/).count(), 0);
  });

  it("finds a nested file through the tree's filter", async () => {
    await page.getByTestId("tree-filter").fill("说明.txt");
    await page.getByText("命中 1 个节点，已展开祖先路径").waitFor();
    await treeNode("说明.txt").waitFor();
    await treeNode("合同资料").waitFor();
    assert.equal(await treeNode("归档").count(), 0);
    await page.getByTestId("tree-filter").fill("");
    await treeNode("归档").waitFor();
  });

  it("shows long names whole: the tree scrolls sideways, the sidebar's descriptions wrap", async () => {
    const name = treeNode(LONG_NAME).locator("span[title]");
    await name.waitFor();
    const cut = (el) => el.scrollWidth > el.clientWidth;
    assert.equal(await name.evaluate(cut), false);
    assert.equal(await page.getByRole("tree").evaluate(cut), true, "the tree scrolls sideways");
    const sidebar = page.getByTestId("module-sidebar");
    await sidebar.getByRole("button", { name: "展开", exact: true }).click();
    await sidebar.getByText("AI 助理 / 大模型工作流(开发中)").waitFor();
    await page.waitForTimeout(300);
    for (const text of ["空间 / 目录 / 文件三栏管理", "AI 助理 / 大模型工作流(开发中)"]) {
      const box = await sidebar.getByText(text).boundingBox();
      const bar = await sidebar.boundingBox();
      assert.ok(box.x + box.width <= bar.x + bar.width, `${text} stays inside the sidebar`);
      assert.equal(await sidebar.getByText(text).evaluate(cut), false);
    }
    await shot("long-names");
    await sidebar.getByRole("button", { name: "收缩", exact: true }).click();
  });

  it("draws bold Chinese text with a bold face", async () => {
    const cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-testid^=tree-workspace-] span[title]" });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    assert.ok(fonts.length > 0 && fonts.every((f) => /bold/i.test(f.postScriptName)), JSON.stringify(fonts));
    await cdp.detach();
  });

  it("shows the item menu", async () => {
    await item("合同资料").click({ button: "right" });
    await menuItem(/导出到本地…/).waitFor();
    await shot("context-menu");
    await page.keyboard.press("Escape");
  });

  it("exports a folder next to a same-name file with the rename policy", async () => {
    mkdirSync(join(exportDir, "归档"));
    writeFileSync(join(exportDir, "归档", "报告.docx"), "already here");
    await item("归档").click({ button: "right" });
    await menuItem(/导出到本地…/).click();
    const dialog = page.getByTestId("export-dialog");
    await dialog.getByText("范围:文件夹「归档」").waitFor();
    // The serve host has no folder dialog: the target is typed.
    assert.equal(await dialog.getByTestId("export-browse").count(), 0);
    await dialog.getByTestId("export-target").fill(join(exportDir, "没有这个"));
    await dialog.getByTestId("export-start").click();
    await dialog.getByText(`target is not an existing directory: ${join(exportDir, "没有这个")}`).waitFor();
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    await item("归档").click({ button: "right" });
    await menuItem(/导出到本地…/).click();
    await dialog.getByTestId("export-target").fill(exportDir);
    await dialog.getByText("重命名(加 (1) (2) 后缀)").click();
    await shot("export-dialog");
    await dialog.getByTestId("export-start").click();
    await dialog.getByTestId("export-done").waitFor({ timeout: 30_000 });
    await dialog.getByText("✅ 已导出 0 个,重命名 1 个同名").waitFor();
    await shot("export-done");
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    assert.deepEqual(readdirSync(join(exportDir, "归档")).sort(), ["报告 (1).docx", "报告.docx"].sort());
  });

  it("says why a file was not exported once, with the files it kept out", async () => {
    // A folder where the file goes: no file can be put in its place.
    const blocked = join(exportDir, "blocked");
    mkdirSync(join(blocked, "归档", "报告.docx"), { recursive: true });
    writeFileSync(join(blocked, "归档", "报告.docx", "inside"), "the person's");
    await item("归档").click({ button: "right" });
    await menuItem(/导出到本地…/).click();
    const dialog = page.getByTestId("export-dialog");
    await dialog.getByTestId("export-target").fill(blocked);
    await dialog.getByText("覆盖同名(用空间内的版本覆盖本地)").click();
    await dialog.getByTestId("export-start").click();
    await dialog.getByTestId("export-done").waitFor({ timeout: 30_000 });
    await dialog.getByText("✅ 已导出 0/1,失败 1 个").waitFor();
    await dialog.getByText("失败详情(1 个)").click();
    await dialog.getByText("目标位置已有同名的文件夹:").waitFor();
    await dialog.getByText("归档/报告.docx", { exact: true }).waitFor();
    await shot("export-failures");
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    assert.deepEqual(readdirSync(join(blocked, "归档", "报告.docx")), ["inside"]);
  });

  it("deletes a file after the confirmation", async () => {
    await item("季度报表.pdf").click();
    await page.keyboard.press("Delete");
    await page.getByText("确定要删除「季度报表.pdf」吗?此操作不可恢复。").waitFor();
    await page.keyboard.press("Enter");
    await item("季度报表.pdf").waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  });

  it("left the index on disk as the page showed it", async () => {
    const shown = await page.locator("[data-item-id]").evaluateAll((els) => els.map((el) => el.dataset.nodeName).sort());
    await context.close();
    context = null;
    await stop(host.child);
    const [switched, listed] = await headless(dataHome, [
      ["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }],
      ["list_workspaces"],
    ]);
    assert.ok(switched.ok, JSON.stringify(switched));
    assert.ok(Array.isArray(listed.ok) && listed.ok.length === 1, JSON.stringify([switched, listed]));
    const [workspace] = listed.ok;
    const root = workspace.children;
    assert.deepEqual(namesOf(root), shown);
    assert.deepEqual(namesOf(root), ["合同资料", "归档", "批量", "两万个文件", "报告.docx", "报告 (1).docx", "欢迎使用.md", LONG_NAME].sort());
    assert.deepEqual(namesOf(find(root, "合同资料").children), ["说明.txt"]);
    assert.deepEqual(namesOf(find(root, "归档").children), ["报告.docx"]);
    assert.equal(find(root, "批量").children.length, 50);
    assert.equal(find(root, "两万个文件").children.length, 20_000);
    assert.ok(find(root, "报告.docx").rawSizeBytes > 0);
  });
});
