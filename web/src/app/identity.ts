export const PRODUCT_NAME = "Kestrelwin";

/** Must equal the native application's version: the update check sends it. */
export const CURRENT_APP_VERSION = "0.16.0";
