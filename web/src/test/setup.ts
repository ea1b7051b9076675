import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { useSettingsBackend } from "../profile/storage";
import { answerHelperAddresses } from "./programAnswers";
import { webStorageSettings } from "./webStorageSettings";

// A test waits for what it asserts; on a busy two-core machine a render that
// takes a few milliseconds alone can take seconds, past the library's 1 s.
configure({ asyncUtilTimeout: 10_000 });

// Unit tests reach no network: a request no test stubbed fails at once with
// its address, instead of reaching whatever listens on this machine's port.
// The page has asked the program for its helpers' addresses, as it does
// before its first render.
beforeEach(async () => {
  useSettingsBackend(webStorageSettings());
  await answerHelperAddresses();
  vi.stubGlobal("fetch", (input: RequestInfo | URL) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    return Promise.reject(new TypeError(`unit tests reach no network (fetch ${url})`));
  });
});

afterEach(() => {
  cleanup();
});

// The page is a standards-mode document; the test DOM has no `compatMode`,
// which the formula renderer reads as quirks mode, where it warns and
// refuses to render.
if (!("compatMode" in document)) {
  Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true });
}
