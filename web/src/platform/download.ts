/**
 * Where a person using the browser gets the desktop client: a setting under
 * DESKTOP_DOWNLOAD_KEY, else the platform server's download page; empty when
 * the program gave no platform base.
 */
import { readItem } from "../profile/storage";
import { getPlatformBase } from "./base";

export const DESKTOP_DOWNLOAD_KEY = "kestrelwin.desktop.downloadUrl";

export function getDesktopDownloadUrl(): string {
  const configured = readItem(DESKTOP_DOWNLOAD_KEY)?.trim() ?? "";
  if (configured !== "") return configured;
  const base = getPlatformBase();
  return base === null ? "" : `${base}/download`;
}
