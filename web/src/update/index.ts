/**
 * What the rest of the page uses of the update feature: the update service and its dialog.
 * Outside this folder, import only from here.
 */
export { UpdateDialog } from "./UpdateDialog";
export { updater } from "./service";
export type { VersionCheckResponse } from "./updater";
