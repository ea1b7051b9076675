/**
 * Stored files in a real browser: an SVG and an HTML file with a script,
 * imported through the program, opened on their own in Chromium at every
 * address the program serves stored files from — the serve host's asset
 * route and the companion backend's file route (the window's asset scheme
 * sends the same headers, checked natively). No script in them may run: at
 * the program's origin it could call every command. The SVG still shows in
 * an <img>, as the page's previews show it.
 *
 * Needs KESTRELWIN_BIN.
 */
import { createServer } from "node:http";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchChromium, PLATFORM_ELSEWHERE, startServeHost, stop, tempDirs } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;

/** A server that notes every request a script sends it, and serves the control page. */
async function startWitness() {
  const hits = [];
  let control = "";
  const server = createServer((req, res) => {
    if (req.url === "/control.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(control);
      return;
    }
    if (req.url.startsWith("/ran/")) hits.push(req.url);
    res.writeHead(204, { "Access-Control-Allow-Origin": "*" });
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    hits,
    setControl: (text) => (control = text),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** A script that tells the witness it ran, in the file named `name`. */
const reportScript = (witness, name) =>
  `new Image().src = "${witness}/ran/${name}"; fetch("${witness}/ran/${name}", { mode: "no-cors" }); document.title = "ran";`;

const svgWithScript = (witness) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="red"/>` +
  `<script>${reportScript(witness, "svg")}</script></svg>`;

const htmlWithScript = (witness, name) =>
  `<!doctype html><html><head><title>stored</title></head><body><p>stored</p><script>${reportScript(witness, name)}</script></body></html>`;

/** The one file named `name` under `folder`, at any depth. */
function findFile(folder, name) {
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return join(entry.parentPath ?? entry.path, entry.name);
  }
  throw new Error(`${name} is not under ${folder}`);
}

describe(
  "stored files opened on their own run no script",
  { skip: !binary && "KESTRELWIN_BIN is not set" },
  () => {
    const temp = tempDirs();
    let host;
    let backendOrigin;
    let withSecret;
    let witness;
    let context;
    let dataHome;
    // [what, address] of every stored file with a script.
    const opened = [];
    let serveSvg;
    let backendSvg;

    const invoke = async (name, args) => {
      const reply = await fetch(`${host.origin}/__kestrel/invoke/${name}`, {
        method: "POST",
        headers: { Cookie: host.cookieHeader },
        body: JSON.stringify(args),
      });
      const answer = await reply.json();
      assert.ok("ok" in answer, `${name}: ${answer.err}`);
      return answer.ok;
    };

    before(async () => {
      witness = await startWitness();
      dataHome = temp.make("kw-e2e-stored-data-");
      host = await startServeHost(binary, dataHome, { KESTRELWIN_PLATFORM_BASE: PLATFORM_ELSEWHERE, TORVA_BACKEND_PORT: "0" });
      context = await launchChromium(temp.make("kw-e2e-stored-chromium-"));

      // Through the serve host, as the page imports files, in a signed-in profile.
      await invoke("switch_data_profile", { req: { profileKey: "user-stored-files" } });
      const workspace = await invoke("create_workspace", {
        params: { name: "收件", type: "personal", icon: "folder", locked: false },
      });
      const files = [
        ["evil.svg", svgWithScript(witness.origin)],
        ["evil.html", htmlWithScript(witness.origin, "serve-html")],
      ].map(([fileName, text]) => {
        const bytes = [...Buffer.from(text)];
        return { fileName, mimeType: null, size: bytes.length, relativePath: null, bytes };
      });
      await invoke("import_resources", { params: { workspaceId: workspace.id, parentId: null, files } });
      const asset = (name) =>
        `${host.origin}/__kestrel/asset?path=${encodeURIComponent(findFile(dataHome, name))}`;
      serveSvg = asset("evil.svg");
      opened.push(["the serve host's SVG", serveSvg], ["the serve host's HTML", asset("evil.html")]);

      // Through the backend, with the types the uploader states: an HTML
      // body stated as text/html under an image's name is kept as an image.
      // The program's own backend, at the address it gives its pages.
      const backend = await invoke("get_backend_base", {});
      backendOrigin = new URL(backend.base).origin;
      // Every request to the backend carries the run's secret, as the page's do.
      withSecret = { "X-Torva-Secret": backend.secret };
      const [backendWorkspace] = await (await fetch(`${backendOrigin}/api/workspaces`, { headers: withSecret })).json();
      const form = new FormData();
      form.append("files", new Blob([svgWithScript(witness.origin)], { type: "image/svg+xml" }), "evil.svg");
      form.append("relativePaths", "");
      form.append("files", new Blob([htmlWithScript(witness.origin, "backend-html")], { type: "text/html" }), "evil.png");
      form.append("relativePaths", "");
      const imported = await fetch(`${backendOrigin}/api/workspaces/${backendWorkspace.id}/resources/import`, {
        method: "POST",
        headers: withSecret,
        body: form,
      });
      assert.equal(imported.status, 200, await imported.clone().text());
      const nodes = await imported.json();
      const fileOf = (name) => {
        const node = nodes.find((n) => n.name === name);
        assert.ok(node, `${name} was not imported: ${JSON.stringify(nodes)}`);
        return `${backendOrigin}/api/workspaces/${backendWorkspace.id}/resources/${node.id}/file`;
      };
      backendSvg = fileOf("evil.svg");
      opened.push(["the backend's SVG", backendSvg], ["the backend's HTML stated as text/html", fileOf("evil.png")]);
    });

    after(async () => {
      await context?.close();
      await stop(host?.child);
      await witness?.close();
      temp.removeAll();
    });

    it("answers each with a sandbox, no sniffing and no type a browser runs as a page", async () => {
      for (const [what, address] of opened) {
        // The serve host's cookie and the backend's secret: each server reads its own.
        const reply = await fetch(address, { headers: { ...withSecret, Cookie: host.cookieHeader } });
        assert.equal(reply.status, 200, what);
        assert.equal(reply.headers.get("content-security-policy"), "sandbox", what);
        assert.equal(reply.headers.get("x-content-type-options"), "nosniff", what);
        const type = reply.headers.get("content-type");
        // An SVG keeps its type for an <img>, but opened on its own is saved.
        if (type === "image/svg+xml") assert.equal(reply.headers.get("content-disposition"), "attachment", what);
        else assert.doesNotMatch(type, /html|xml|javascript/i, `${what}: ${type}`);
        await reply.arrayBuffer();
      }
    });

    it("runs no script in any of them opened in a tab, while the same file served as a page does run", async () => {
      const page = await context.newPage();
      await page.setExtraHTTPHeaders(withSecret);
      for (const [, address] of opened) {
        // A file sent as an attachment starts a download instead of a page.
        await page.goto(address).catch(() => {});
        await page.waitForTimeout(300);
      }
      witness.setControl(htmlWithScript(witness.origin, "control"));
      await page.goto(`${witness.origin}/control.html`);
      await page.waitForFunction(() => document.title === "ran");
      for (let i = 0; i < 50 && !witness.hits.includes("/ran/control"); i++) await page.waitForTimeout(100);
      assert.ok(witness.hits.includes("/ran/control"), "the control page's script did not report");
      assert.deepEqual(
        witness.hits.filter((hit) => hit !== "/ran/control"),
        [],
        "a stored file's script ran",
      );
      await page.close();
    });

    it("still shows the SVG in an <img>, as the page's previews do", async () => {
      const page = await context.newPage();
      await page.setExtraHTTPHeaders(withSecret);
      const imageSize = (src) =>
        page.evaluate(
          (address) =>
            new Promise((resolve) => {
              const img = new Image();
              img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
              img.onerror = () => resolve(null);
              img.src = address;
            }),
          src,
        );
      // The serve host's from the program's page; the backend's from a local
      // page of no policy, since the program's page allows images of its own
      // origin only.
      await page.goto(`${host.origin}/`);
      assert.deepEqual(await imageSize(serveSvg), [40, 30]);
      witness.setControl("<!doctype html><title>blank</title>");
      await page.goto(`${witness.origin}/control.html`);
      assert.deepEqual(await imageSize(backendSvg), [40, 30]);
      assert.deepEqual(witness.hits.filter((hit) => hit !== "/ran/control"), [], "an <img> ran the SVG's script");
      await page.close();
    });
  },
);
