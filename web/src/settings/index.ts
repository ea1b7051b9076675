/**
 * What the rest of the page uses of the settings feature: the settings dialog.
 * Outside this folder, import only from here.
 */
export { AppSettingsDialog } from "./AppSettingsDialog";
