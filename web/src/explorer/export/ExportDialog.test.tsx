import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BUS, dispatchBus } from "../../app/bus";
import { ExportDialogHost } from "./ExportDialog";

const request = (settleCallback: (outcome: unknown) => void) => ({
  workspaceId: "w1",
  scope: { kind: "workspace", label: "整个空间", resourceIds: [] },
  settleCallback,
});

describe("ExportDialogHost", () => {
  it("settles a superseded request as cancelled, once", async () => {
    render(<ExportDialogHost />);
    const first = vi.fn();
    const second = vi.fn();
    await act(async () => dispatchBus(BUS.exportRequest, request(first)));
    await act(async () => dispatchBus(BUS.exportRequest, request(second)));
    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith({ kind: "cancelled" });
    expect(second).not.toHaveBeenCalled();
  });

  it("settles an open request as cancelled when the host goes away", async () => {
    const { unmount } = render(<ExportDialogHost />);
    const pending = vi.fn();
    await act(async () => dispatchBus(BUS.exportRequest, request(pending)));
    unmount();
    expect(pending).toHaveBeenCalledWith({ kind: "cancelled" });
  });
});
