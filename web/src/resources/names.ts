/** The names a folder entry can hold: the store keeps a name of at most 255 bytes of UTF-8, as Linux file systems do. */
export const MAX_NAME_BYTES = 255;

const encoder = new TextEncoder();

/** Why a path cannot be stored, in the UI's words: its first name (file or folder) over the bound; null when every name fits. */
export function overLongName(path: string): string | null {
  for (const name of path.split("/")) {
    const bytes = encoder.encode(name).length;
    if (bytes > MAX_NAME_BYTES) return texts.nameTooLong(name, bytes);
  }
  return null;
}

const texts = {
  nameTooLong: (name: string, bytes: number) =>
    `名字「${name.length > 24 ? `${name.slice(0, 24)}…` : name}」长 ${bytes} 字节,文件或文件夹的名字最多 ${MAX_NAME_BYTES} 字节`,
} as const;
