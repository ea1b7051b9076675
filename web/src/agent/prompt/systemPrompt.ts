/**
 * The agent's base system prompt, assembled once from fixed texts and the
 * capability registry, and the focus section put in front of it on each run.
 */
import { isDesktopShell } from "../../native/shell";
import { getDesktopDownloadUrl } from "../../platform/download";
import { BUILTIN_CAPABILITIES } from "./builtinCapabilities";
import { CapabilityRegistry, type Capability } from "./capabilities";
import { promptTexts as t } from "./texts";

const registry = new CapabilityRegistry();
for (const capability of BUILTIN_CAPABILITIES) registry.register(capability);

export const registerCapability = (capability: Capability): void => registry.register(capability);
export const orderedCapabilities = (): Capability[] => registry.ordered();
export const renderCapabilitiesSection = (): string => registry.renderSection();

/** The base prompt for the given host; the run's environment decides which. */
export function buildBaseSystemPrompt(desktop: boolean): string {
  return [
    t.intro,
    "",
    ...(desktop ? t.desktopEnvironment : t.browserEnvironment(getDesktopDownloadUrl())),
    "",
    ...t.paths,
    "",
    renderCapabilitiesSection(),
    "",
    ...t.workStyle,
    "",
    ...t.callFormat,
  ].join("\n");
}

let base: string | null = null;

/** Built on first use and kept for the life of the page: the host does not change under it. */
export function getBaseSystemPrompt(): string {
  base ??= buildBaseSystemPrompt(isDesktopShell());
  return base;
}

/** What the conversation is anchored to: the files the person pinned, or the whole workspace. */
export function buildFocusSection(pinnedFileIds: readonly string[], pinnedFileLabels: readonly string[]): string {
  if (pinnedFileIds.length === 0) return [t.focusHeading, ...t.focusNone].join("\n");
  const files = pinnedFileIds.map((id, i) => {
    const label = pinnedFileLabels[i]?.trim() ?? "";
    return `- \`${label !== "" ? label : `id=${id}`}\``;
  });
  return [t.focusHeading, t.focusPinned(pinnedFileIds.length), ...files, ...t.focusSteps].join("\n");
}
