/**
 * The SHA-256 of a text's UTF-8 bytes in lower-case hex, as the native side
 * computes it over the stored file. The digests of the last two texts asked
 * for are kept: a save names its base's digest, and a save started while
 * the page is being left must reach the native side before the page is
 * gone, which only a digest already at hand allows. Its base is the text
 * last written or, while a write has not answered, that write's text.
 */
export interface TextDigest {
  of: (text: string) => Promise<string>;
}

async function sha256Hex(text: string): Promise<string> {
  const bytes = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

const KEPT = 2;

export function createTextDigest(): TextDigest {
  let kept: { text: string; digest: Promise<string> }[] = [];
  return {
    of: (text) => {
      let entry = kept.find((k) => k.text === text);
      if (entry === undefined) {
        entry = { text, digest: sha256Hex(text) };
        kept = [entry, ...kept].slice(0, KEPT);
      }
      return entry.digest;
    },
  };
}
