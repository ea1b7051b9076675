/**
 * Feature folders stay layered: no module reaches itself through its
 * imports (type-only imports included, since they tie the folders together
 * just the same).
 */
import { describe, expect, it } from "vitest";

const sources = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

function resolveImport(from: string, spec: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const piece of spec.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== ".") parts.push(piece);
  }
  const base = parts.join("/");
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`]) {
    if (candidate in sources) return candidate;
  }
  return null;
}

function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [path, text] of Object.entries(sources)) {
    const deps: string[] = [];
    for (const match of text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+["'](\.{1,2}\/[^"']+)["']/gm)) {
      const target = resolveImport(path, match[1] as string);
      if (target !== null) deps.push(target);
    }
    graph.set(path, deps);
  }
  return graph;
}

function findCycles(graph: Map<string, string[]>): string[][] {
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const cycles: string[][] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") cycles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return cycles;
}

describe("module imports", () => {
  it("reads the sources it checks", () => {
    expect(Object.keys(sources)).toContain("../app/FilesModule.tsx");
    expect(importGraph().get("../app/FilesModule.tsx")).toContain("../explorer/tree/WorkspaceTree.tsx");
  });

  it("form no cycle", () => {
    expect(findCycles(importGraph()).map((cycle) => cycle.join(" → "))).toEqual([]);
  });
});
