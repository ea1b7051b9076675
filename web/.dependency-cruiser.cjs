/**
 * The layers of src/, checked by `npm test` (dependency-cruiser).
 *
 * The folders are listed lowest first. A folder imports only from itself and
 * from the folders listed before it, so no import runs up a layer and no two
 * folders depend on each other, not even two features. A feature that needs
 * one listed after it takes it as a hook or a prop from above instead.
 *
 *   lib       helpers every layer may use: the bus, type guards
 *   blocks    the UI's building blocks (tokens, small components) and the
 *             confirm/alert dialogs with their hosts
 *   services  the bridge to the native side, profile storage and the switch,
 *             secrets, the platform server and this installation's identity
 *   features  one folder each; outsiders import a feature through its index.ts
 *   shell     app/: the frame that puts the features together
 *
 * src/main.tsx starts the shell and sits above it. Tests and test support
 * (*.test.ts(x), src/test/) may import anything; nothing else imports them,
 * nor the test runner.
 */
const layers = [
  ["lib", ["lib"]],
  ["blocks", ["ui", "dialogs"]],
  ["services", ["native", "profile", "secrets", "platform"]],
  [
    "features",
    ["resources", "workspaces", "explorer", "editor", "account", "ai", "agent", "errors", "update", "settings"],
  ],
  ["shell", ["app"]],
];

const features = layers.find(([name]) => name === "features")[1];
const ordered = layers.flatMap(([layer, folders]) => folders.map((folder) => ({ layer, folder })));
const anyOf = (folders) => `^src/(${folders.join("|")})/`;
const testCode = ["\\.test\\.tsx?$", "^src/test/"];

const layerRules = ordered.map(({ layer, folder }, at) => {
  const below = ordered.slice(0, at + 1).map((entry) => entry.folder);
  return {
    name: `layer-${folder}`,
    comment: `${folder}/ (${layer}) imports only from ${below.join(", ")}: this import runs up a layer or ties two folders both ways.`,
    severity: "error",
    from: { path: `^src/${folder}/`, pathNot: testCode },
    to: { path: "^src/", pathNot: [anyOf(below), ...testCode] },
  };
});

const known = anyOf([...ordered.map((entry) => entry.folder), "test"]).replace("^src/(", "^src/(?!(").replace(")/", ")/)[^/]+/");

module.exports = {
  forbidden: [
    ...layerRules,
    {
      name: "folder-not-in-layers",
      comment: "Every folder of src/ has its place in the layer list of .dependency-cruiser.cjs: add it there.",
      severity: "error",
      from: { path: known },
      to: {},
    },
    {
      name: "folder-not-in-layers",
      comment: "Every folder of src/ has its place in the layer list of .dependency-cruiser.cjs: add it there.",
      severity: "error",
      from: {},
      to: { path: known },
    },
    {
      name: "feature-inner-file",
      comment: "Outside a feature's folder, import the feature through its index.ts (export what is needed there).",
      severity: "error",
      from: { path: "^src/([^/]+)", pathNot: testCode },
      to: { path: anyOf(features), pathNot: ["^src/$1/", `^src/(${features.join("|")})/index\\.ts$`] },
    },
    {
      // A cycle through two folders has an import that runs up a layer, reported
      // as such; reporting it here too would bury that one line under every
      // module of the cycle.
      name: "module-cycle",
      comment: "A module reaches itself through its imports (type-only imports count).",
      severity: "error",
      from: { path: "^src/([^/]+)/", pathNot: testCode },
      to: { circular: true, viaOnly: { path: "^src/$1/" } },
    },
    {
      name: "imports-test-code",
      comment: "Production code never imports tests or test support.",
      severity: "error",
      from: { path: "^src/", pathNot: testCode },
      to: { path: testCode },
    },
    {
      // Test support kept among the sources would count as production code,
      // and the rule above would not see production code importing it.
      name: "test-support-outside-src-test",
      comment: "A module that imports the test runner is test support: move it to src/test/ (or make it a *.test file).",
      severity: "error",
      from: { path: "^src/", pathNot: testCode },
      to: { path: "^node_modules/vitest/" },
    },
  ],
  options: {
    // The sources, and the test runner as the one outside module a rule names.
    includeOnly: "^(src/|node_modules/vitest/)",
    doNotFollow: { path: "^node_modules/" },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
  },
};
