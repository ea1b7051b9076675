import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { hostTexts } from "../texts";
import { EditorFailure } from "./EditorFailure";

function Failing(): never {
  throw new RangeError("Maximum call stack size exceeded");
}

describe("a failure of the editor", () => {
  it("stays in the editor's pane: the rest of the page is still there, and the pane offers to close", () => {
    const onClose = vi.fn();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <div>
        <nav>资源树</nav>
        <EditorFailure onClose={onClose}>
          <Failing />
        </EditorFailure>
      </div>,
    );
    logged.mockRestore();
    expect(screen.getByText("资源树")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain(hostTexts.cannotShow);
    fireEvent.click(screen.getByRole("button", { name: hostTexts.close }));
    expect(onClose).toHaveBeenCalledOnce();
  });
});
