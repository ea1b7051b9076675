import { afterEach, describe, expect, it } from "vitest";
import { BUS, dispatchBus } from "../../lib/bus";
import { setStorageScope } from "../../profile/storage";
import { draftKey, webStorageDraftStore } from "./draftStore";
import { handOverUnsaved, resetHandOverForTests, takeHandOvers } from "./handOver";

afterEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  setStorageScope("local");
  resetHandOverForTests();
});

describe("unsaved text of a tab whose program was started again", () => {
  it("is kept in the tab only once the program refused it", () => {
    setStorageScope("user-1");
    handOverUnsaved("w1", "r1", { text: "typed", base: "saved" });
    expect(sessionStorage.length).toBe(0);
    dispatchBus(BUS.serveTokenRefused);
    handOverUnsaved("w1", "r1", { text: "typed", base: "saved" });
    handOverUnsaved("w1", "r2", null);
    expect(sessionStorage.length).toBe(1);
  });

  it("is taken once, as a draft from the browser, by a page of the profile it was typed in", async () => {
    dispatchBus(BUS.serveTokenRefused);
    setStorageScope("user-1");
    handOverUnsaved("w1", "r1", { text: "typed after the restart", base: "saved" }, 5);
    setStorageScope("user-2");
    handOverUnsaved("w1", "r2", { text: "another account's", base: null }, 6);

    const store = webStorageDraftStore();
    setStorageScope("user-1");
    await takeHandOvers(store);
    expect(await store.read(draftKey("w1", "r1"))).toMatchObject({ text: "typed after the restart", base: "saved", keptAt: 5, fromBrowser: true });
    expect(await store.read(draftKey("w1", "r2"))).toBeNull();
    expect(sessionStorage.length).toBe(1);
    // Taken, it is gone from the tab.
    await store.drop(draftKey("w1", "r1"), "hand-over-5");
    await takeHandOvers(store);
    expect(await store.read(draftKey("w1", "r1"))).toBeNull();
  });
});
