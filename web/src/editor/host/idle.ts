/**
 * Work a long document makes slow (reading its whole text for a save or a
 * draft) waits for a moment when no key waits on the page.
 */

/** Runs `work` once the page is idle, or after `most` ms at the latest; at once where the page cannot tell. */
export function whenIdle(work: () => void, most: number): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(work, { timeout: most });
  else work();
}
