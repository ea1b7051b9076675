/**
 * What the rest of the page uses of the resources feature: the resource service and the resource
 * records.
 * Outside this folder, import only from here.
 */
export { IMPORT_BATCH, type ImportFailure, type ImportOutcome, isExternalWebAddress, openExternal, resourceService } from "./resourceService";
export { overLongName } from "./names";
export { type ExpandedPath, isFolder, type NodePage, type Preview, type ResourceNode } from "./types";
