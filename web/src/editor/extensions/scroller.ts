/**
 * The nearest ancestor that scrolls: what of the editor can be on screen is
 * within its box. With `scrolling`, only one that has more to show than its
 * box holds: a scroll moves that one.
 */
export function scrollerOf(element: HTMLElement, { scrolling = false } = {}): HTMLElement | null {
  for (let parent = element.parentElement; parent !== null; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && (!scrolling || parent.scrollHeight > parent.clientHeight)) return parent;
  }
  return null;
}
