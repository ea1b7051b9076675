/**
 * A link's or an image's address as a Markdown destination. A bare destination ends at
 * the first space and must balance its parentheses; an address that would
 * not read back whole is written in angle brackets, inside which `<`, `>`
 * and the backslash are escaped and no line break may stand.
 */
export function markdownDestination(url: string): string {
  if (!/[\s<>]/.test(url) && parenthesesBalance(url)) return url;
  const escaped = url.replace(/[\\<>]/g, (c) => `\\${c}`).replace(/\r/g, "%0D").replace(/\n/g, "%0A");
  return `<${escaped}>`;
}

function parenthesesBalance(url: string): boolean {
  let depth = 0;
  for (const c of url) {
    if (c === "(") depth += 1;
    else if (c === ")" && --depth < 0) return false;
  }
  return depth === 0;
}

/** A title in double quotes: a quote or backslash of its own would end it early or vanish. */
export const markdownTitle = (title: string): string => title.replace(/["\\]/g, (c) => `\\${c}`);
