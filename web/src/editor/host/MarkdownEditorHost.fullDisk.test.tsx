import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { installPageStore } from "../../profile/pageStore";
import { ProgramPageStore } from "../../test/programPageStore";
import { removeBridges } from "../../test/fakeBridge";
import { TooltipProvider } from "../../ui/Tooltip";
import { hasActiveEditor, setMarkdownInActiveEditor } from "../bridge";
import { MarkdownEditorHost } from "./MarkdownEditorHost";
import { leaveOpenDocument } from "./openDocument";

afterEach(() => removeBridges());

it("text that neither the file nor the drafts could take is said to be kept nowhere, on screen and in the question before it goes", async () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const program = new ProgramPageStore();
  const bridge = program.bridge();
  // The program's store and the file on one full disk.
  Object.assign(bridge, {
    invoke: ((invoke) => (name: string, args?: Record<string, unknown>) => {
      if (name === "read_resource_text") return Promise.resolve("old");
      if (name === "write_resource_text") return Promise.reject(new Error("write failed: No space left on device"));
      return invoke(name, args);
    })(bridge.invoke.bind(bridge)),
  });
  bridge.install();
  installPageStore([]);
  program.failWrites = true;
  render(
    <TooltipProvider>
      <MarkdownEditorHost
        document={{ workspaceId: "w1", resourceId: "r1", parentFolderId: null, fileName: "周报.md", breadcrumb: [] }}
        onClose={() => undefined}
      />
    </TooltipProvider>,
  );
  await waitFor(() => expect(hasActiveEditor()).toBe(true), { timeout: 5_000 });
  act(() => void setMarkdownInActiveEditor("typed on a full disk"));
  const confirm = vi.fn(() => false);
  window.confirm = confirm;
  expect(await leaveOpenDocument()).toBe(false);
  expect((await screen.findByTestId("editor-not-kept")).textContent).toBe("这些文字没有保存在任何地方");
  expect(await leaveOpenDocument()).toBe(false);
  expect(confirm).toHaveBeenLastCalledWith(expect.stringContaining("这些文字没有保存在任何地方"));
  // Once the drafts can be written again, the text is kept and the warning goes.
  program.failWrites = false;
  expect(await leaveOpenDocument()).toBe(false);
  await waitFor(() => expect(screen.queryByTestId("editor-not-kept")).toBeNull());
});
