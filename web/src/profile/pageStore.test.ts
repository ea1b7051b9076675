import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { ProgramPageStore } from "../test/programPageStore";
import { openPageStore } from "./openPageStore";
import { pageStoreOpened, programSettings } from "./pageStore";
import { readItem, removeItem, writeItem } from "./storage";

let program: ProgramPageStore;

beforeEach(() => {
  program = new ProgramPageStore();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  removeBridges();
  localStorage.clear();
});

/** Lets the page's queued sends reach the program. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the page's settings in the program's store", () => {
  it("are read from the program, and each change goes back to it", async () => {
    program.put("settings", "kestrelwin.user.info", '{"userId":"7"}');
    program.put("settings", "gone", "1");
    const bridge = program.bridge().install();
    expect(await openPageStore()).toBe(true);
    expect(pageStoreOpened()).toBe(true);
    expect(readItem("kestrelwin.user.info")).toBe('{"userId":"7"}');

    writeItem("b", "2");
    writeItem("b", "3");
    removeItem("gone");
    await settle();
    expect(program.values("settings")).toEqual({ "kestrelwin.user.info": '{"userId":"7"}', b: "3" });
    // Changes made together go in one call.
    expect(bridge.calls.filter((call) => call.name === "page_store_write")).toHaveLength(1);
  });

  it("sends one call at a time, so that two changes of a key land in order", async () => {
    const sent: Array<Record<string, string>> = [];
    let release: () => void = () => undefined;
    const settings = programSettings([], {
      read: () => Promise.resolve([]),
      list: () => Promise.resolve([]),
      write: ({ puts = [] }) => {
        sent.push(Object.fromEntries(puts));
        return new Promise<boolean>((resolve) => (release = () => resolve(true)));
      },
    });
    settings.set("k", "first");
    await settle();
    settings.set("k", "second");
    settings.set("k", "third");
    await settle();
    expect(sent).toEqual([{ k: "first" }]);
    release();
    await settle();
    expect(sent).toEqual([{ k: "first" }, { k: "third" }]);
    expect(settings.get("k")).toBe("third");
  });

  it("tells what the program holds apart from a change whose write failed, and when a write lands", async () => {
    let full = true;
    const settings = programSettings([{ key: "k", content: "old", revision: 1 }, { key: "gone", content: "1", revision: 1 }], {
      read: () => Promise.resolve([]),
      list: () => Promise.resolve([]),
      write: () => (full ? Promise.reject(new Error("page store: database or disk is full")) : Promise.resolve(true)),
    });
    let told = 0;
    const stop = settings.onWrites(() => told++);
    settings.set("k", "new");
    settings.remove("gone");
    await expect(settings.written()).rejects.toThrow("disk is full");
    expect([settings.get("k"), settings.stored("k"), settings.get("gone"), settings.stored("gone")]).toEqual(["new", "old", null, "1"]);
    expect(told).toBe(1);
    full = false;
    settings.set("k", "new");
    await settings.written();
    expect([settings.stored("k"), settings.stored("gone")]).toEqual(["new", null]);
    expect(told).toBe(2);
    stop();
    settings.set("k", "newer");
    await settings.written();
    expect(told).toBe(2);
  });

  it("takes nothing from the browser's storage, and empties it", async () => {
    localStorage.setItem("kestrelwin.user.accessToken", "planted");
    localStorage.setItem("kestrelwin.platform.base", "http://127.0.0.1:9");
    program.bridge().install();
    await openPageStore();
    expect(readItem("kestrelwin.user.accessToken")).toBeNull();
    expect(localStorage.length).toBe(0);
    await settle();
    expect(program.values("settings")).toEqual({});
  });

  it("a program that cannot open its store (a full disk) gives the reason, and the page keeps nothing in the browser meanwhile", async () => {
    localStorage.setItem("kept", "by the browser");
    new FakeBridge({
      page_store_open: () => Promise.reject(new Error("the data folder's disk is full: page store: disk I/O error")),
    }).install();
    expect(await openPageStore()).toEqual({ failed: "the data folder's disk is full: page store: disk I/O error" });
    expect(localStorage.getItem("kept")).toBe("by the browser");
  });

  it("keeps nothing without a program, and leaves the browser's storage alone", async () => {
    localStorage.setItem("kept", "by the browser");
    expect(await openPageStore()).toBe(false);
    writeItem("k", "v");
    expect(localStorage.getItem("kept")).toBe("by the browser");
  });
});

describe("carrying over what an earlier version kept in the browser", () => {
  const earlierLayout = () => {
    localStorage.setItem("torva.paneWidths.v1", "earlier-panes");
    localStorage.setItem("kestrelwin.profile.user-7.torva.aiAgentLoopConfig", "earlier-loop");
    localStorage.setItem("kestrelwin.platform.base", "http://127.0.0.1:9");
    localStorage.setItem("kestrelwin.profile.user-7.editor.draft.w1.r1", '{"text":"draft"}');
  };

  it("moves it once, never over what the program holds, and empties the browser", async () => {
    earlierLayout();
    program.put("settings", "kestrelwin.profile.user-7.torva.aiAgentLoopConfig", "the program's loop");
    program.carryOver = true;
    program.bridge().install();
    await openPageStore();

    expect(readItem("torva.paneWidths.v1")).toBe("earlier-panes");
    expect(program.values("settings")).toEqual({
      "torva.paneWidths.v1": "earlier-panes",
      "kestrelwin.profile.user-7.torva.aiAgentLoopConfig": "the program's loop",
    });
    expect(program.values("drafts")).toEqual({ "kestrelwin.profile.user-7.editor.draft.w1.r1": '{"text":"draft","fromBrowser":true}' });
    expect(program.carriedOver).toBe(1);
    expect(localStorage.length).toBe(0);

    // Planted later, at the same address: never read again.
    localStorage.setItem("torva.paneWidths.v1", "planted");
    await openPageStore();
    expect(readItem("torva.paneWidths.v1")).toBe("earlier-panes");
    expect(program.carriedOver).toBe(1);
  });

  it("leaves the browser's values for the next start when the program refuses them", async () => {
    earlierLayout();
    program.carryOver = true;
    program.failWrites = true;
    program.bridge().install();
    expect(await openPageStore()).toBe(true);
    expect(program.carriedOver).toBe(0);
    expect(localStorage.getItem("torva.paneWidths.v1")).toBe("earlier-panes");
  });
});
