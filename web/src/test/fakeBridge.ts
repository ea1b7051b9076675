import type { CommandArgs, KestrelBridge, NativeEventHandler, Unlisten } from "../native/bridge";

type Answer = (args: CommandArgs | undefined) => Promise<unknown>;

/**
 * An in-memory stand-in for the shell's bridge: commands answer from a table,
 * events are emitted by the test.
 */
export class FakeBridge implements KestrelBridge {
  readonly calls: Array<{ name: string; args: CommandArgs | undefined }> = [];
  private readonly listeners = new Map<number, { event: string; handler: NativeEventHandler }>();
  private nextId = 1;

  constructor(private readonly answers: Record<string, Answer> = {}) {}

  invoke(name: string, args?: CommandArgs): Promise<unknown> {
    this.calls.push({ name, args });
    const answer = this.answers[name];
    return answer === undefined ? Promise.reject(`unknown command ${name}`) : answer(args);
  }

  listen(event: string, handler: NativeEventHandler): Promise<Unlisten> {
    const id = this.nextId++;
    this.listeners.set(id, { event, handler });
    return Promise.resolve(() => {
      this.listeners.delete(id);
    });
  }

  convertFileSrc(path: string, protocol = "asset"): string {
    return `${protocol}://localhost/${encodeURIComponent(path)}`;
  }

  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) listener.handler({ event, id, payload });
    }
  }

  install(): this {
    window.__kestrel = this;
    return this;
  }
}

export function removeBridges(): void {
  delete window.__kestrel;
  delete window.__kestrelPage;
}
