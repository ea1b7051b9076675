/**
 * What the rest of the page uses of the errors feature: the error reporter.
 * Outside this folder, import only from here.
 */
export { installErrorReporter, reportError } from "./errorReporter";
