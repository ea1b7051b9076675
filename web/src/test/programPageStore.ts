import type { CommandArgs } from "../native/bridge";
import type { PageAreaStore, PageEntry, PageWriteRequest } from "../profile/pageStore";
import { FakeBridge } from "./fakeBridge";

interface Stored {
  content: string;
  revision: number;
}

/**
 * A stand-in for the program's page store: its areas, each value with a
 * revision never given before, and writes that land only while the
 * revisions they expect still hold.
 */
export class ProgramPageStore {
  readonly areas = new Map<string, Map<string, Stored>>();
  static readonly MAX_READ_KEYS = 1024;
  carryOver = false;
  carriedOver = 0;
  /** Makes every write fail, as a program that refuses it. */
  failWrites = false;
  private nextRevision = 1;

  area(name: string): Map<string, Stored> {
    let area = this.areas.get(name);
    if (area === undefined) this.areas.set(name, (area = new Map()));
    return area;
  }

  /** An area's values, without revisions. */
  values(name: string): Record<string, string> {
    return Object.fromEntries([...this.area(name)].map(([key, { content }]) => [key, content]));
  }

  put(name: string, key: string, content: string): void {
    this.area(name).set(key, { content, revision: this.nextRevision++ });
  }

  read(name: string, keys: readonly string[]): PageEntry[] {
    if (keys.length > ProgramPageStore.MAX_READ_KEYS) throw new Error(`invalid args \`keys\`: more than ${ProgramPageStore.MAX_READ_KEYS} items`);
    return keys.map((key) => {
      const stored = this.area(name).get(key);
      return stored === undefined ? { key, revision: 0 } : { key, ...stored };
    });
  }

  list(name: string, prefix: string): PageEntry[] {
    return [...this.area(name)]
      .filter(([key]) => key.startsWith(prefix))
      .sort(([a], [b]) => (a < b ? -1 : 1))
      .map(([key, stored]) => ({ key, ...stored }));
  }

  write(name: string, { puts = [], removes = [], expect = [] }: PageWriteRequest): boolean {
    if (this.failWrites) throw new Error("page store: disk full");
    // As the program: one key it cannot keep refuses the whole write.
    for (const key of [...puts.map(([key]) => key), ...removes]) {
      if (key === "") throw new Error("page store: a key may not be empty");
      if (new TextEncoder().encode(key).length > 1024) throw new Error("page store: a key may be at most 1024 bytes");
    }
    const area = this.area(name);
    if (expect.some(({ key, revision }) => (area.get(key)?.revision ?? 0) !== revision)) return false;
    for (const key of removes) area.delete(key);
    for (const [key, content] of puts) this.put(name, key, content);
    return true;
  }

  /** One area, as the page reaches it through the program. */
  store(name: string): PageAreaStore {
    return {
      read: (keys) => Promise.resolve(this.read(name, keys)),
      list: (prefix) => Promise.resolve(this.list(name, prefix)),
      write: async (request) => this.write(name, request),
    };
  }

  /** A bridge that answers the page store's commands from this store. */
  bridge(): FakeBridge {
    const text = (args: CommandArgs | undefined, key: string) => String(args?.[key] ?? "");
    return new FakeBridge({
      page_store_open: () => Promise.resolve({ settings: this.list("settings", ""), carryOver: this.carryOver, host: "serve" }),
      page_store_read: (args) => Promise.resolve(this.read(text(args, "area"), (args?.keys as string[] | undefined) ?? [])),
      page_store_list: (args) => Promise.resolve(this.list(text(args, "area"), text(args, "prefix"))),
      page_store_write: async (args) => {
        const puts = ((args?.puts as Array<{ key: string; content: string }> | undefined) ?? []).map(
          ({ key, content }) => [key, content] as const,
        );
        const removes = (args?.removes as string[] | undefined) ?? [];
        const expect = (args?.expect as Array<{ key: string; revision: number }> | undefined) ?? [];
        return { written: this.write(text(args, "area"), { puts, removes, expect }) };
      },
      page_store_carried_over: () => {
        this.carriedOver++;
        this.carryOver = false;
        return Promise.resolve(null);
      },
    });
  }
}
