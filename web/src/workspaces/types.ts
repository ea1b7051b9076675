import type { ResourceNode } from "../resources";

export type { ResourceNode };

export interface WorkspaceNode {
  id: string;
  name: string;
  type: "personal" | "shared" | string;
  icon?: string;
  description?: string | null;
  locked?: boolean;
  children?: ResourceNode[];
  isDefault?: unknown;
}

export const DEFAULT_WORKSPACE = {
  name: "默认空间",
  type: "personal",
  icon: "folder",
  description: "默认个人空间,可改名 / 删除。日常文件统一放这。",
} as const;

/** Icons of older versions; each becomes "folder". */
export const OLD_ICONS: readonly string[] = ["📂", "📁", "🏠", "home", "team", "👥"];
