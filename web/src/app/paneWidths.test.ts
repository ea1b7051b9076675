import { afterEach, describe, expect, it } from "vitest";
import { scopedKey } from "../profile/storage";
import { commitDrag, DEFAULT_PANES, draggedWidth, PANE_WIDTHS_KEY, readPaneWidths } from "./paneWidths";

afterEach(() => localStorage.clear());

describe("pane widths", () => {
  it.each([
    { case: "out of range", stored: '{"leftWidth":50,"rightWidth":900}', expected: { ...DEFAULT_PANES, leftWidth: 160, rightWidth: 600 } },
    { case: "unreadable", stored: "{oops", expected: DEFAULT_PANES },
    { case: "missing", stored: null, expected: DEFAULT_PANES },
    { case: "hidden left", stored: '{"leftWidth":300,"rightWidth":280,"leftHidden":true}', expected: { ...DEFAULT_PANES, leftWidth: 300, leftHidden: true } },
  ])("reads stored widths: $case", ({ stored, expected }) => {
    if (stored !== null) localStorage.setItem(scopedKey(PANE_WIDTHS_KEY), stored);
    expect(readPaneWidths()).toEqual(expected);
  });

  it("hides a pane released below 80 and keeps its width for the next show", () => {
    const hidden = commitDrag({ ...DEFAULT_PANES, leftWidth: 300 }, "left", 79);
    expect(hidden).toEqual({ ...DEFAULT_PANES, leftWidth: 300, leftHidden: true });
    expect({ ...hidden, leftHidden: false }.leftWidth).toBe(300);
  });

  it.each([
    { side: "left" as const, width: 700, expected: { leftWidth: 600 } },
    { side: "right" as const, width: 100, expected: { rightWidth: 160 } },
    { side: "right" as const, width: 333, expected: { rightWidth: 333 } },
  ])("clamps a released width: $side $width", ({ side, width, expected }) => {
    expect(commitDrag(DEFAULT_PANES, side, width)).toMatchObject(expected);
  });

  it("grows the left pane rightwards and the right pane leftwards", () => {
    expect(draggedWidth("left", 260, 40)).toBe(300);
    expect(draggedWidth("right", 280, 40)).toBe(240);
  });
});
