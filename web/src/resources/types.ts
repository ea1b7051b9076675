/** The native records the explorer reads; the native side is the authority on their shape. */
export interface ResourceNode {
  id: string;
  name: string;
  type: string;
  resourceKind?: string;
  icon?: string;
  mimeType?: string;
  extension?: string;
  updatedAt?: string;
  size?: string;
  rawSizeBytes?: number;
  tags?: string[];
  relPath?: string;
  hasChildren?: boolean;
  childCount?: number;
  aiState?: string;
  securityState?: string;
  description?: string;
  children?: ResourceNode[];
}

export interface NodePage<T> {
  items: T[];
  nextCursor: string | null;
  total: number;
}

export interface SearchHit {
  node: ResourceNode;
  ancestors: string[];
  score: number;
  summary?: string;
}

export type PreviewKind = "image" | "pdf" | "video" | "audio" | "none";

export interface Preview {
  resourceId: string;
  mimeType: string;
  previewKind: PreviewKind | string;
  previewUrl?: string;
  thumbnailUrl?: string;
}

export interface ResourceFileStat {
  resourceId: string;
  sizeBytes: number;
  updatedAt: string;
  changed: boolean;
}

export interface ExpandedPath {
  absPath: string;
  relativePath: string;
}

export interface ArchivalJsonResult {
  resourceId: string;
  archivalJson: string | null;
}

export const isFolder = (node: { type?: string }): boolean => node.type === "folder";
