/**
 * Browser benchmark of the explorer on a folder of 10,000 files, in Chromium
 * against the real `kestrelwin --serve`:
 *   - first screen: double click on the folder until its first rows are on
 *     screen (goal < 300 ms);
 *   - scrolling: the folder view scrolled from top to end, frames per second
 *     (goal > 50);
 *   - details: a click on a file until the details pane names it (goal < 100 ms).
 * Prints its figures and never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin node bench/web/explorer.bench.mjs [files]
 */
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { headless as runHeadless, launchChromium, startServeHost, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const COUNT = Number(process.argv[2] ?? 10_000);
const USER_ID = "5150";

const headless = (dataHome, requests) => runHeadless(binary, dataHome, requests);

const work = mkdtempSync(join(tmpdir(), "kw-bench-explorer-"));
const dataHome = join(work, "data");
const source = join(work, "source");
mkdirSync(dataHome);
mkdirSync(source);
const paths = [];
for (let i = 0; i < COUNT; i++) {
  const path = join(source, `文件-${String(i).padStart(5, "0")}.txt`);
  writeFileSync(path, `第 ${i} 号\n`);
  paths.push(path);
}

let host;
let context;
try {
  let started = Date.now();
  const [, listed] = await headless(dataHome, [
    ["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }],
    ["list_workspaces", {}],
  ]);
  let workspace = listed.ok?.[0];
  const seed = [["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }]];
  if (workspace === undefined) seed.push(["create_workspace", { params: { name: "默认空间", type: "personal", icon: "folder", locked: false } }]);
  const seeded = await headless(dataHome, seed);
  workspace = workspace ?? seeded[1].ok;
  const [, imported] = await headless(dataHome, [
    ["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }],
    ["import_files_from_paths", { workspaceId: workspace.id, parentId: null, paths, relativePaths: paths.map((p) => `大文件夹/${p.split("/").pop()}`) }],
  ]);
  if (!imported.ok) throw new Error(`seeding failed: ${JSON.stringify(imported).slice(0, 300)}`);
  console.log(`seeded ${COUNT} files in ${Date.now() - started} ms`);

  host = await startServeHost(binary, dataHome);
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1440, height: 900 } });
  await context.addInitScript((userId) => {
    localStorage.setItem("kestrelwin.user.accessToken", "bench");
    localStorage.setItem("kestrelwin.user.refreshToken", "bench");
    localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId, loginName: "bench" }));
  }, USER_ID);
  const page = context.pages()[0] ?? (await context.newPage());
  started = Date.now();
  await page.goto(host.address);
  const folder = page.locator('[data-item-id][data-node-name="大文件夹"]');
  await folder.waitFor({ timeout: 120_000 });
  console.log(`main view with the tree loaded: ${Date.now() - started} ms`);
  const requests = () =>
    page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.name.includes("/__kestrel/invoke/"))
        .map((e) => `${e.name.split("/").pop()} ${e.duration.toFixed(0)} ms`),
    );
  console.log(`native calls so far: ${(await requests()).join(", ")}`);
  await page.getByTestId("details-tab").click();

  const firstScreen = [];
  for (let round = 0; round < 5; round++) {
    const box = await folder.boundingBox();
    const ms = await page.evaluate(
      ({ x, y, count }) =>
        new Promise((resolve) => {
          const target = document.elementFromPoint(x, y);
          const start = performance.now();
          target.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, clientX: x, clientY: y }));
          const check = () => {
            const rows = document.querySelectorAll('[data-item-id][data-node-name^="文件-"]');
            const counted = document.querySelector("[data-testid=folder-count]")?.textContent === `(${count} 项)`;
            if (rows.length > 0 && counted) requestAnimationFrame(() => resolve(performance.now() - start));
            else requestAnimationFrame(check);
          };
          check();
        }),
      { x: box.x + 60, y: box.y + box.height / 2, count: COUNT },
    );
    firstScreen.push(ms);
    await page.locator("nav[aria-label=breadcrumb] button").first().click();
    await folder.waitFor();
  }
  console.log(`native calls while opening: ${(await requests()).slice(-12).join(", ")}`);
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  console.log(`first screen of ${COUNT} files: median ${median(firstScreen).toFixed(1)} ms, runs ${firstScreen.map((v) => v.toFixed(0)).join(" ")} (goal < 300 ms)`);
  await folder.dblclick();
  await page.getByTestId("folder-count").filter({ hasText: `(${COUNT} 项)` }).waitFor();

  const scroll = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const el = document.querySelector("[data-testid=folder-scroll]");
        const frames = [];
        let last = performance.now();
        const start = last;
        const step = () => {
          const now = performance.now();
          frames.push(now - last);
          last = now;
          el.scrollTop += 400;
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1 && frames.length > 5) {
            const rendered = document.querySelectorAll("[data-item-id]").length;
            resolve({ frames: frames.length, ms: now - start, worst: Math.max(...frames.slice(1)), rendered, height: el.scrollHeight });
          } else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );

  const fps = (scroll.frames / scroll.ms) * 1000;
  console.log(
    `scroll to the end: ${scroll.frames} frames in ${scroll.ms.toFixed(0)} ms = ${fps.toFixed(1)} fps, worst frame ${scroll.worst.toFixed(1)} ms, ${scroll.rendered} rows in the DOM at the end, scroll height ${scroll.height} px (goal > 50 fps)`,
  );
  const details = [];
  for (let i = 0; i < 10; i++) {
    const name = `文件-${String(COUNT - 1 - i * 3).padStart(5, "0")}.txt`;
    const row = page.locator(`[data-item-id][data-node-name="${name}"]`);
    await row.scrollIntoViewIfNeeded({ timeout: 120_000 });
    const box = await row.boundingBox();
    const ms = await page.evaluate(
      ({ x, y, name }) =>
        new Promise((resolve) => {
          const target = document.elementFromPoint(x, y);
          const start = performance.now();
          target.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: x, clientY: y }));
          const check = () => {
            if (document.querySelector("[data-testid=details-name]")?.textContent === name) requestAnimationFrame(() => resolve(performance.now() - start));
            else requestAnimationFrame(check);
          };
          check();
        }),
      { x: box.x + 60, y: box.y + box.height / 2, name },
    );
    details.push(ms);
  }

  console.log(`details after a click: median ${median(details).toFixed(1)} ms, worst ${Math.max(...details).toFixed(1)} ms (goal < 100 ms)`);
} finally {
  await context?.close();
  await stop(host?.child);
  rmSync(work, { recursive: true, force: true });
}
