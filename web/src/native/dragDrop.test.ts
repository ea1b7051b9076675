import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { DRAG_DROP_EVENT, onDragDropEvent, parseDragDropPayload, toPagePoint, type DragDropEvent } from "./dragDrop";

afterEach(removeBridges);

const at = { x: 30, y: 40 };
const nothingLeftOut = { leftOut: [], overLimit: 0 };

describe("parseDragDropPayload", () => {
  it.each([
    { case: "enter", payload: { type: "enter", paths: ["/a", "/b"], position: at }, expected: { type: "enter", paths: ["/a", "/b"], ...nothingLeftOut, position: at } },
    { case: "over ignores paths", payload: { type: "over", paths: [], position: at }, expected: { type: "over", position: at } },
    { case: "drop", payload: { type: "drop", paths: ["/文件.docx"], position: at }, expected: { type: "drop", paths: ["/文件.docx"], ...nothingLeftOut, position: at } },
    {
      case: "drop with what the shell left out",
      payload: { type: "drop", paths: [], leftOut: [{ entry: "file://host/x", reason: "not-local" }], overLimit: 3, position: at },
      expected: { type: "drop", paths: [], leftOut: [{ entry: "file://host/x", reason: "not-local" }], overLimit: 3, position: at },
    },
    { case: "left-out entry without a reason", payload: { type: "drop", paths: [], leftOut: [{ entry: "x" }], position: at }, expected: null },
    { case: "a count that is not one", payload: { type: "drop", paths: [], overLimit: -1, position: at }, expected: null },
    { case: "leave needs nothing else", payload: { type: "leave" }, expected: { type: "leave" } },
    { case: "unknown kind", payload: { type: "hover", paths: [], position: at }, expected: null },
    { case: "drop without paths", payload: { type: "drop", position: at }, expected: null },
    { case: "paths that are not texts", payload: { type: "enter", paths: [1], position: at }, expected: null },
    { case: "position without y", payload: { type: "over", position: { x: 1 } }, expected: null },
    { case: "not an object", payload: "drop", expected: null },
    { case: "null", payload: null, expected: null },
  ])("$case", ({ payload, expected }) => {
    expect(parseDragDropPayload(payload)).toEqual(expected);
  });
});

describe("toPagePoint", () => {
  it.each([
    { ratio: 1, expected: { x: 30, y: 40 } },
    { ratio: 2, expected: { x: 15, y: 20 } },
    { ratio: 1.25, expected: { x: 24, y: 32 } },
    { ratio: 0, expected: { x: 30, y: 40 } },
  ])("device-pixel ratio $ratio", ({ ratio, expected }) => {
    expect(toPagePoint(at, ratio)).toEqual(expected);
  });
});

describe("onDragDropEvent", () => {
  it("forwards well-formed notifications of the shell's event and skips the rest", async () => {
    const bridge = new FakeBridge().install();
    const seen: DragDropEvent[] = [];
    const unlisten = await onDragDropEvent((event) => seen.push(event));

    bridge.emit(DRAG_DROP_EVENT, { type: "enter", paths: ["/a"], position: at });
    bridge.emit(DRAG_DROP_EVENT, { type: "bogus" });
    bridge.emit(DRAG_DROP_EVENT, { type: "leave" });
    unlisten();
    bridge.emit(DRAG_DROP_EVENT, { type: "leave" });

    expect(seen).toEqual([{ type: "enter", paths: ["/a"], ...nothingLeftOut, position: at }, { type: "leave" }]);
  });
});
