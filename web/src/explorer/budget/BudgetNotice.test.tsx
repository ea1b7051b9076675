import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { budgetEventBus } from "./budgetEvents";
import { BudgetNotice } from "./BudgetNotice";
import { budgetNoticeText } from "./texts";

afterEach(() => vi.useRealTimers());

describe("budget notice texts", () => {
  it("prints a 4 MiB limit with one decimal and other byte values with two", () => {
    const text = budgetNoticeText({
      kind: "byte-truncated",
      droppedCount: 3,
      beforeBytes: 5 * 1024 * 1024,
      afterBytes: 3.5 * 1024 * 1024,
      limitBytes: 4 * 1024 * 1024,
      vendorType: "openai",
    });
    expect(text.body).toBe("丢弃 3 条历史以避免撞 openai 4.0 MB 网关限(5.00 → 3.50 MB)。");
    expect(text.durationMs).toBe(6000);
  });

  it("groups token counts and keeps refusals on screen for 12 s", () => {
    const text = budgetNoticeText({ kind: "rejected", estimatedTokens: 150000, limit: 128000 });
    expect(text.body).toBe(`本次输入估算 ${(150000).toLocaleString()} tokens,超过模型可用容量 ${(128000).toLocaleString()} tokens。请缩小选区 / 分段后再试。`);
    expect(text.durationMs).toBe(12000);
  });
});

describe("BudgetNotice", () => {
  it("replaces a refusal by a later compression, which hides after 6 s", () => {
    vi.useFakeTimers();
    render(<BudgetNotice />);
    act(() => budgetEventBus.emit({ kind: "rejected", estimatedTokens: 10, limit: 5 }));
    expect(screen.getByText("消息超出模型上限")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    act(() => budgetEventBus.emit({ kind: "compressed", summarizedCount: 4, beforeTokens: 9, afterTokens: 3 }));
    expect(screen.queryByText("消息超出模型上限")).toBeNull();
    expect(screen.getByText("上下文已压缩")).toBeTruthy();
    act(() => vi.advanceTimersByTime(5999));
    expect(screen.queryByTestId("budget-notice")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByTestId("budget-notice")).toBeNull();
  });
});
