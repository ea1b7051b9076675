/**
 * The SHA-256 of a text's UTF-8 bytes in lower-case hex, as the native side
 * computes it over the stored file. The digests of the last two texts asked
 * for are kept: a save names its base's digest, and a save started while
 * the page is being left must reach the native side before the page is
 * gone, which only a digest already at hand allows. Its base is the text
 * last written or, while a write has not answered, that write's text.
 *
 * A text of megabytes takes a tenth of a second to encode, and longer on a
 * slow processor: it is encoded and digested in the page's worker, while
 * keys go on being shown.
 */
import { createOffThread, type OffThread } from "../../lib/offThread";

export interface TextDigest {
  of: (text: string) => Promise<string>;
  /** The document is gone: its worker ends. */
  close: () => void;
}

const KEPT = 2;

export function createTextDigest(offThread: OffThread = createOffThread()): TextDigest {
  let kept: { text: string; digest: Promise<string> }[] = [];
  return {
    of: (text) => {
      let entry = kept.find((k) => k.text === text);
      if (entry === undefined) {
        entry = { text, digest: offThread.sha256(text) };
        kept = [entry, ...kept].slice(0, KEPT);
      }
      return entry.digest;
    },
    close: offThread.close,
  };
}
