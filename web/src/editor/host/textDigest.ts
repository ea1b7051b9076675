/**
 * The SHA-256 of a text's UTF-8 bytes in lower-case hex, as the native side
 * computes it over the stored file. The digest of the last text asked for is
 * kept: a save names its base's digest, and a save started while the page
 * is being left must reach the native side before the page is gone, which
 * only a digest already at hand allows.
 */
export interface TextDigest {
  of: (text: string) => Promise<string>;
}

async function sha256Hex(text: string): Promise<string> {
  const bytes = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

export function createTextDigest(): TextDigest {
  let last: { text: string; digest: Promise<string> } | null = null;
  return {
    of: (text) => {
      if (last?.text !== text) last = { text, digest: sha256Hex(text) };
      return last.digest;
    },
  };
}
