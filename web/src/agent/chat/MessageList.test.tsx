import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ConversationMessage } from "../store/types";
import { MessageList } from "./MessageList";

const question = (id: string): ConversationMessage => ({ id, role: "user", createdAt: "2026-12-16T08:00:00Z", content: `问题 ${id}` });
const answer = (id: string): ConversationMessage => ({ id, role: "assistant", createdAt: "2026-12-16T08:00:01Z", content: `回答 ${id}` });

/** A list whose scroller reports a fixed height and content, as a laid-out page would. */
function renderList(messages: ConversationMessage[]) {
  const props = {
    streamingId: null,
    live: null,
    workspaceId: "ws1",
    openPath: async () => null,
    openSourcePath: async () => null,
    onAnswer: () => undefined,
    onPendingHidden: () => undefined,
  };
  const view = render(<MessageList messages={messages} {...props} />);
  const scroller = screen.getByTestId("message-list");
  Object.defineProperty(scroller, "scrollHeight", { configurable: true, get: () => 5_000 });
  Object.defineProperty(scroller, "clientHeight", { configurable: true, get: () => 500 });
  const show = (next: ConversationMessage[]) => view.rerender(<MessageList messages={next} {...props} />);
  const scrollTo = (top: number) => {
    scroller.scrollTop = top;
    fireEvent.scroll(scroller);
  };
  return { scroller, show, scrollTo };
}

describe("the message list's place", () => {
  const history = [question("q1"), answer("a1")];

  it("follows new messages at the end and stays where the person scrolled up to", () => {
    const { scroller, show, scrollTo } = renderList(history);
    show([...history, answer("a2")]);
    expect(scroller.scrollTop).toBe(5_000);

    scrollTo(4_500);
    scrollTo(1_000);
    show([...history, answer("a2"), answer("a3")]);
    expect(scroller.scrollTop).toBe(1_000);
  });

  // The end is at 4 500 (content 5 000, view 500): within 80 px of it the list follows.
  it.each([
    { name: "far up the conversation", from: 1_000, followed: false },
    { name: "81 px above the end", from: 4_419, followed: false },
    { name: "80 px above the end", from: 4_420, followed: true },
    { name: "at the end", from: 4_500, followed: true },
  ])("a question sent with the view $name: followed to the end only near it", ({ from, followed }) => {
    const { scroller, show, scrollTo } = renderList(history);
    scrollTo(4_500);
    scrollTo(from);
    const expected = followed ? 5_000 : from;
    show([...history, question("q2")]);
    expect(scroller.scrollTop).toBe(expected);
    show([...history, question("q2"), answer("a2")]);
    expect(scroller.scrollTop).toBe(expected);
  });
});
