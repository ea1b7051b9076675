/** Texts of the metadata, memory and export tools: errors for the model and what each tool tells it. */

export const METADATA_KINDS = ["full", "subjects", "key_phrases", "ocr", "entities", "entities.party", "entities.amount", "entities.date"] as const;
export const FILTER_TEMPLATES = ["by_type", "by_date", "by_party", "by_subject", "composite", "full_text", "similar", "by_recent"] as const;
export const OPERATION_KINDS = ["all", "put_metadata", "filter", "find_similar", "hygiene_delete"] as const;
export const EXPORT_DOMAINS = ["user", "ai-organize", "ai-summary"] as const;

export const metadataTexts = {
  pathRequired: "path 必填且非空",
  notFound: (path: string) => `path "${path}" 不存在`,
  webDegradedReason: "Web 端未实装 SQLite 5 镜像列直连,部分字段缺失",
  noRecord: (path: string) => `path "${path}" 在 workspace 中找不到(可能跨空间被删)`,
  template: "template 必填且必须是 8 任务模板之一:by_type / by_date / by_party / by_subject / composite / full_text / similar / by_recent",
  filterBrowser: "fs_filter 仅桌面客户端可用 — 走 SQLite + FTS5 索引,Web 端未实装。请改用 fs_search 做关键词搜索。",
  similarBrowser: "fs_find_similar 仅桌面客户端可用 — 走 SQLite + metadata.find_similar 索引,Web 端未实装。",
  recallBrowser: "memory_recall 仅桌面客户端可用 — 走 SQLite meta_operations 表,Web 端未实装。",
  recallWorkspace:
    "workspace_id 必填(注意:与一般 LLM 工具不同,memory_recall 需要 LLM 显式传 workspace_id,因为 ctx.workspaceId 可能不适用跨空间场景)",
  forgetBrowser: "memory_forget 仅桌面客户端可用 — 走 SQLite,Web 端未实装。",
  workspaceRequired: "workspace_id 必填",
  forgetScope: "memory_forget: 至少传 resource_id(单资源 / 单条)或 confirm_full_workspace=true(整 workspace)之一",
  forgetKind: (kind: string) => `metadata_kind 非法:"${kind}"。可选:${METADATA_KINDS.join(" / ")}`,
  exportBrowser: "memory_export 仅桌面客户端可用 — 写盘到 profile_dir,Web 端未实装。",
  exportNote: (place: string) =>
    `导出文件在程序数据目录的 ${place},不在任何工作空间里,资源树里看不到;如有同名的旧导出,已被替换。**不包含**资源文件本体,只含 metadata。`,
  resourcesBrowser: (url: string) =>
    `export_resources 仅桌面客户端可用 — Web 浏览器不能写入本地文件系统。请告诉用户在桌面客户端中导出,桌面客户端下载地址:${url}`,
  scopeKind: (value: string) => `scope_kind 必填,且必须是 "workspace" / "folder" / "file" 之一;收到 ${value}`,
  pathsList: (value: string) => `paths 必填,且必须是字符串数组;收到 ${value}`,
  workspacePaths: (value: string) => `scope_kind="workspace" 时 paths 必须为空数组 []; 收到 ${value}`,
  singlePath: (kind: string, count: number) => `scope_kind="${kind}" 时 paths 必须为单元素数组(收到 ${count} 个); 多选混合 v0.7.5 再做`,
  firstPathEmpty: "paths[0] 必须非空",
  exportNotFound: (path: string) => `path "${path}" 不存在,先用 fs_search 或 fs_list 确认路径`,
  folderIsFile: (path: string) => `scope_kind="folder" 但 path "${path}" 是文件;请改用 scope_kind="file" 或换 path`,
  fileIsFolder: (path: string) => `scope_kind="file" 但 path "${path}" 是文件夹;请改用 scope_kind="folder" 或换 path`,
  wholeWorkspace: (workspace: string) => `「${workspace}」整个空间`,
  folderLabel: (workspace: string, path: string) => `「${workspace}」空间的文件夹「${path}」`,
  fileLabel: (workspace: string, path: string) => `「${workspace}」空间的文件「${path}」`,
  cancelled: "用户取消了导出操作",
  exportFailed: (error: string) => `导出失败: ${error}`,
};

/** What each tool tells the model. */
export const metadataDescriptions = {
  fs_metadata:
    "一次取回某个路径的完整元数据:5 个镜像列(doc_type、classification、doc_date、doc_language、metadata_json)和 8 种 resource_metadata 记录(full、subjects、key_phrases、ocr、entities、entities.party、entities.amount、entities.date)。比先列目录再搜索省得多。include_metadata_kinds 可只取其中几种,空数组 = 全部。",
  fs_filter:
    "按 8 个任务模板做结构化筛选,返回 items、total 和 next_cursor(翻页时传回 cursor):T1 by_type 用 doc_type;T2 by_date 用 date_from / date_to(ISO 日期 YYYY-MM-DD);T3 by_party 和 T4 by_subject 用 query;T5 composite 组合多个字段;T6 full_text 用 query 全文检索;T7 similar 用 doc_type、parties 和金额;T8 by_recent 用 recent_days。limit 默认 50,最多 500。",
  fs_find_similar:
    "按元数据找相似资源:给 resource_id 时以它的文档类型和当事方为锚点,也可直接给 doc_type、parties、金额范围(给出的字段覆盖锚点)。结果按重要度从高到低排列,limit 默认 50,最多 500。",
  memory_recall:
    "查看最近的元数据操作和索引检索记录(记忆),按时间从新到旧,默认 20 条,最多 100 条;operation_kind 可只看一种(put_metadata、filter、find_similar、hygiene_delete);since 默认 24 小时前。需要显式传 workspace_id。",
  memory_forget:
    "删除元数据记录:给 resource_id 和 metadata_kind 删一条;只给 resource_id 删该资源的全部;confirm_full_workspace=true 删整个空间的全部元数据(慎用,会先征得用户同意)。user 域的元数据只能由用户本人删除,索引会拒绝 AI 的删除请求。",
  memory_export:
    "把一个空间的全部元数据导出为 JSON 文件并返回其路径;不包含资源文件本体。默认文件名 metadata_export_<workspace_id>_<timestamp>.json。可用 include_domains(user、ai-organize、ai-summary)和 include_kinds 限定范围。",
  export_resources:
    "把整个空间、一个文件夹或一个文件导出到用户自己的磁盘:调用后用户会在系统对话框里选择目标目录和同名处理方式,工具会一直等到用户完成或取消。仅桌面客户端可用。scope_kind=workspace 时 paths 传空数组,folder / file 时传一个路径。",
};
