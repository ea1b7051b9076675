/**
 * The page's start with the program's store: its settings read, what an
 * earlier version left in the browser carried over when the program says
 * so, and the browser's storage of this address emptied.
 */
import { carryOverBrowserStorage, emptyBrowserStorage } from "./carryOver";
import { installPageStore, readPageStore, type PageStoreFailure } from "./pageStore";

/**
 * True once the program's store is the page's; false where it keeps nothing
 * (no program to keep it); the reason where the program could not open it.
 */
export async function openPageStore(): Promise<boolean | PageStoreFailure> {
  const opening = await readPageStore();
  if (opening === null) return false;
  if ("failed" in opening) return opening;
  let settings = opening.settings;
  if (opening.carryOver) {
    try {
      settings = await carryOverBrowserStorage(settings);
    } catch (failure) {
      // The browser keeps its values for the next start to carry over.
      console.error("[pageStore] carrying over the browser's storage failed:", failure);
      installPageStore(settings, opening.host);
      return true;
    }
  }
  installPageStore(settings, opening.host);
  await emptyBrowserStorage();
  return true;
}
