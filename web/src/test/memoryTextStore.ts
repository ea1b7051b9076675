/**
 * IndexedDB's part the conversation store uses, in memory, with switches
 * for its failures and a gate that holds reads until it is opened.
 */
import type { TextStore, TextStoreWrite } from "../agent/store/persistence";

export class MemoryTextStore implements TextStore {
  values = new Map<string, string>();
  puts = 0;
  failGet = false;
  failPut = false;
  gate: Promise<void> | null = null;

  async read(keys: readonly string[]) {
    if (this.gate) await this.gate;
    if (this.failGet) throw new Error("read refused");
    return keys.map((key) => this.values.get(key));
  }

  async write(put: ReadonlyArray<readonly [string, string]>, remove: readonly string[] = []) {
    this.puts++;
    if (this.failPut) throw new Error("QuotaExceededError");
    for (const [key, text] of put) this.values.set(key, text);
    for (const key of remove) this.values.delete(key);
  }

  /** One step, as a transaction is: nothing comes between the read and the write. */
  async update(keys: readonly string[], decide: (values: Array<string | undefined>) => TextStoreWrite | null) {
    if (this.gate) await this.gate;
    if (this.failGet) throw new Error("read refused");
    const plan = decide(keys.map((key) => this.values.get(key)));
    if (plan !== null) await this.write(plan.put, plan.remove);
  }
}
