/**
 * A yes/no question in the shell's own confirmation box. In the desktop
 * window `window.confirm` answers through a promise (the native dialog is
 * asynchronous); in a plain browser it answers at once.
 */
export async function confirmNative(message: string): Promise<boolean> {
  try {
    const answer: unknown = await (window.confirm(message) as unknown as boolean | Promise<boolean>);
    return answer === true;
  } catch {
    return false;
  }
}
