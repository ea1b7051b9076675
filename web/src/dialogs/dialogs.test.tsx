import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AlertDialogHost } from "./AlertDialogHost";
import { ConfirmDialogHost } from "./ConfirmDialogHost";
import { alertDialog, confirmDialog, confirmWithCheckbox } from "./dialogs";

function hosts() {
  render(
    <>
      <ConfirmDialogHost />
      <AlertDialogHost />
    </>,
  );
}

const key = (name: string) => fireEvent.keyDown(document.body, { key: name });

describe("shared dialogs", () => {
  it.each([
    { case: "Enter confirms", press: "Enter", answer: true },
    { case: "Escape cancels", press: "Escape", answer: false },
  ])("$case even with the focus elsewhere", async ({ press, answer }) => {
    hosts();
    let result: Promise<boolean> = Promise.resolve(false);
    act(() => {
      result = confirmDialog("删除？", { kind: "danger" });
    });
    expect(screen.getByText("危险操作")).toBeTruthy();
    key(press);
    expect(await result).toBe(answer);
  });

  it("reports the checkbox unticked when a ticked question is cancelled", async () => {
    hosts();
    let result = Promise.resolve({ confirmed: true, checkboxChecked: true });
    act(() => {
      result = confirmWithCheckbox("开启？", { checkbox: { label: "不再询问", defaultChecked: true } });
    });
    key("Escape");
    expect(await result).toEqual({ confirmed: false, checkboxChecked: false });
  });

  it("answers a replaced question with false", async () => {
    hosts();
    let first = Promise.resolve(true);
    act(() => {
      first = confirmDialog("一");
    });
    act(() => {
      void confirmDialog("二");
    });
    expect(await first).toBe(false);
    expect(screen.getByText("二")).toBeTruthy();
  });

  it("ignores a request without a message, and the newest dialog takes the keys", async () => {
    hosts();
    act(() => alertDialog(""));
    expect(screen.queryByTestId("alert-dialog")).toBeNull();
    let answer = Promise.resolve(true);
    act(() => {
      answer = confirmDialog("继续？");
    });
    act(() => alertDialog("提示内容", { kind: "error" }));
    expect(screen.getByText("错误")).toBeTruthy();
    key("Escape");
    key("Enter");
    expect(await answer).toBe(true);
  });
});
