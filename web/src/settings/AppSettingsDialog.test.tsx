import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UPDATE_TAGS_KEY } from "../platform/identity";
import { AppSettingsDialog } from "./AppSettingsDialog";
import { SETTING_KEYS } from "../ai/flags";
import { installPageStore, SETTINGS_RETRY_MS } from "../profile/pageStore";
import { ProgramPageStore } from "../test/programPageStore";
import { removeBridges } from "../test/fakeBridge";

afterEach(() => localStorage.clear());

function open(runManualCheck = vi.fn(() => Promise.resolve({ hasUpdate: false }))) {
  render(<AppSettingsDialog open onClose={() => undefined} runManualCheck={runManualCheck} />);
  return runManualCheck;
}

describe("settings dialog", () => {
  it("unticking beta removes only the internal tag", async () => {
    localStorage.setItem(UPDATE_TAGS_KEY, "canary,internal");
    open();
    fireEvent.click(screen.getByTestId("setting-beta"));
    fireEvent.click(screen.getByTestId("settings-save"));
    expect(localStorage.getItem(UPDATE_TAGS_KEY)).toBe("canary");
    expect(await screen.findByText("已保存")).toBeTruthy();
  });

  it("removes the tags key when nothing is left", () => {
    localStorage.setItem(UPDATE_TAGS_KEY, "internal");
    open();
    fireEvent.click(screen.getByTestId("setting-beta"));
    fireEvent.click(screen.getByTestId("settings-save"));
    expect(localStorage.getItem(UPDATE_TAGS_KEY)).toBeNull();
  });

  it("checks for updates on save only when beta is newly ticked", async () => {
    const check = open();
    fireEvent.click(screen.getByTestId("setting-beta"));
    fireEvent.click(screen.getByTestId("settings-save"));
    await waitFor(() => expect(check).toHaveBeenCalledTimes(1));
  });

  it("does not check when internal was already stored", () => {
    localStorage.setItem(UPDATE_TAGS_KEY, "internal");
    const check = open();
    fireEvent.click(screen.getByTestId("settings-save"));
    expect(check).not.toHaveBeenCalled();
  });

  it("writes nothing until saved", () => {
    open();
    fireEvent.click(screen.getByTestId("setting-organize"));
    expect(localStorage.getItem(SETTING_KEYS.organizeMenu)).toBeNull();
    fireEvent.click(screen.getByTestId("settings-save"));
    expect(localStorage.getItem(SETTING_KEYS.organizeMenu)).toBe("1");
  });

  it("leaves no status timer running once closed", () => {
    vi.useFakeTimers();
    const leftAfterClose = (save: boolean) => {
      const { unmount } = render(<AppSettingsDialog open onClose={() => undefined} runManualCheck={vi.fn(() => Promise.resolve({ hasUpdate: false }))} />);
      if (save) fireEvent.click(screen.getByTestId("settings-save"));
      unmount();
      const count = vi.getTimerCount();
      vi.clearAllTimers();
      return count;
    };
    try {
      expect(leftAfterClose(true)).toBe(leftAfterClose(false));
    } finally {
      vi.useRealTimers();
    }
  });

  it("on a disk that refuses the write, says the settings are not saved; they are written once it takes them, and saving again resends them", async () => {
    const program = new ProgramPageStore();
    program.bridge().install();
    installPageStore([]);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      program.failWrites = true;
      open();
      fireEvent.click(screen.getByTestId("setting-organize"));
      fireEvent.click(screen.getByTestId("settings-save"));
      expect(await screen.findByText(/保存失败/)).toBeTruthy();
      expect(screen.queryByText("已保存")).toBeNull();
      expect(program.values("settings")[SETTING_KEYS.organizeMenu]).toBeUndefined();
      // Saved again while the disk still refuses: refused again, never shown saved.
      fireEvent.click(screen.getByTestId("settings-save"));
      await waitFor(() => expect(screen.getByText(/保存失败/)).toBeTruthy());
      program.failWrites = false;
      fireEvent.click(screen.getByTestId("settings-save"));
      expect(await screen.findByText("已保存")).toBeTruthy();
      expect(program.values("settings")[SETTING_KEYS.organizeMenu]).toBe("1");
    } finally {
      removeBridges();
    }
  });

  it("a setting whose write failed is written by itself once the store takes it", async () => {
    vi.useFakeTimers();
    const program = new ProgramPageStore();
    program.bridge().install();
    installPageStore([]);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      program.failWrites = true;
      open();
      fireEvent.click(screen.getByTestId("setting-organize"));
      fireEvent.click(screen.getByTestId("settings-save"));
      await act(() => vi.advanceTimersByTimeAsync(0));
      program.failWrites = false;
      await act(() => vi.advanceTimersByTimeAsync(SETTINGS_RETRY_MS));
      expect(program.values("settings")[SETTING_KEYS.organizeMenu]).toBe("1");
    } finally {
      removeBridges();
      vi.useRealTimers();
    }
  });
});
