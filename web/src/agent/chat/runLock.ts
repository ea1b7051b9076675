/**
 * The lock a page holds while it runs a conversation. Pages of one profile
 * (serve mode in two tabs) share its conversations, and only the page that
 * runs one may answer its calls or end those left open: another page that
 * ended them would record a call as not run while it runs, or after it ran.
 * Where the page has no lock manager it is the program's only page.
 */
import { scopedKey } from "../../profile/storage";

/** How long a run waits for the lock: long enough for another page's look at the conversation, short of its run. */
export const RUN_LOCK_WAIT_MS = 1_500;

const lockName = (workspaceId: string): string => scopedKey(`torva.conversationRun.${workspaceId}`);

function lockManager(): LockManager | null {
  return typeof navigator !== "undefined" && navigator.locks !== undefined ? navigator.locks : null;
}

/**
 * Runs `work` holding the conversation's lock; null when another page holds
 * it. `wait` says for how long to wait for it: a number of milliseconds (0:
 * only when it is free now), or until the signal aborts.
 */
export async function holdingConversation<T>(workspaceId: string, wait: number | AbortSignal, work: () => Promise<T>): Promise<T | null> {
  const locks = lockManager();
  if (locks === null) return work();
  if (wait === 0) {
    return locks.request(lockName(workspaceId), { ifAvailable: true }, (lock) => (lock === null ? null : work()));
  }
  let granted = false;
  try {
    return await locks.request(lockName(workspaceId), { signal: typeof wait === "number" ? AbortSignal.timeout(wait) : wait }, () => {
      granted = true;
      return work();
    });
  } catch (failure) {
    // Only the wait ends by the signal; a failure of the work itself is its own.
    if (!granted) return null;
    throw failure;
  }
}
