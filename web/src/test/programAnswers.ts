import { backendBase, resetBackendBaseForTests } from "../native/backend";
import { loadNativePlatformBase, resetPlatformBaseForTests } from "../platform/base";
import { FakeBridge } from "./fakeBridge";

export const TEST_PLATFORM_BASE = "http://127.0.0.1:47002";
export const TEST_BACKEND_ORIGIN = "http://127.0.0.1:47001";
export const TEST_BACKEND_BASE = `${TEST_BACKEND_ORIGIN}/api`;
export const TEST_BACKEND_SECRET = "test-run-secret-0123456789abcdef";
export const TEST_PLATFORM_SECRET = "test-platform-secret-0123456789ab";

/**
 * Lets the page ask the program for its helpers' addresses as it does at
 * start, through a bridge that is taken away again: the test then runs as a
 * plain page the program has answered (`null`: answered that it has none).
 */
export async function answerHelperAddresses(
  platform: string | null = TEST_PLATFORM_BASE,
  backend: string | null = TEST_BACKEND_ORIGIN,
): Promise<void> {
  resetPlatformBaseForTests();
  resetBackendBaseForTests();
  const before = window.__kestrel;
  const given = (answer: unknown) => () => (answer === null ? Promise.reject("none started") : Promise.resolve(answer));
  window.__kestrel = new FakeBridge({
    get_platform_base: given(platform === null ? null : { base: platform, secret: TEST_PLATFORM_SECRET }),
    get_backend_base: given(backend === null ? null : { base: backend, secret: TEST_BACKEND_SECRET }),
  });
  try {
    await loadNativePlatformBase();
    await backendBase().catch(() => undefined);
  } finally {
    if (before === undefined) delete window.__kestrel;
    else window.__kestrel = before;
  }
}
