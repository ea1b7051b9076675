/** The build's version, set by the web build from the project's one version constant. */
declare const __KW_APP_VERSION__: string;
