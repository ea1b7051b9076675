/** Texts of the path rules and the file-system tools: errors for the model and what each tool tells it. */

export const pathTexts = {
  dotSegment: (path: string) => `path 不能含 .. 或 . 段:${path}`,
  ensureEmpty: "folderPath 不能为空(根目录不需要 ensure)",
  notAFolder: (path: string, type: string) => `path "${path}" 已存在但不是文件夹(type=${type})`,
  fileEmpty: "filePath 不能为空",
  noWorkspace: (prefix: string, name: string, names: string[]) =>
    `${prefix}空间 "${name}" 不存在。可用空间:${names.join(" / ")}`,
};
