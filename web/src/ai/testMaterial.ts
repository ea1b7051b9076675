/**
 * The built-in material of the live capability tests, each made once per
 * page: a red square, a picture of the word HELLO and a second of silence.
 */

const CANVAS_MISSING = "Canvas 2D 上下文不可用(非浏览器环境?)";

function draw(width: number, height: number, paint: (context: CanvasRenderingContext2D) => void): string {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = canvas.getContext("2d");
  } catch {
    context = null;
  }
  if (context === null) throw new Error(CANVAS_MISSING);
  paint(context);
  const url = canvas.toDataURL("image/png");
  if (!url.startsWith("data:image/png")) throw new Error(CANVAS_MISSING);
  return url;
}

let redSquare: string | null = null;
let hello: string | null = null;
let silence: Uint8Array | null = null;

/** A 64×64 PNG filled with #CC3333, as a data address. */
export function redSquareImage(): string {
  redSquare ??= draw(64, 64, (c) => {
    c.fillStyle = "#CC3333";
    c.fillRect(0, 0, 64, 64);
  });
  return redSquare;
}

/** A 160×48 white PNG with HELLO in black bold 32-pixel sans-serif, centred. */
export function helloImage(): string {
  hello ??= draw(160, 48, (c) => {
    c.fillStyle = "#FFFFFF";
    c.fillRect(0, 0, 160, 48);
    c.fillStyle = "#000000";
    c.font = "bold 32px sans-serif";
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.fillText("HELLO", 80, 24);
  });
  return hello;
}

export const SILENT_WAV_BYTES = 32044;

/** One second of 16 kHz mono 16-bit PCM silence in a RIFF/WAVE file. */
export function silentWav(): Uint8Array {
  if (silence !== null) return silence;
  const bytes = new Uint8Array(SILENT_WAV_BYTES);
  const view = new DataView(bytes.buffer);
  const tag = (at: number, text: string) => [...text].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  tag(0, "RIFF");
  view.setUint32(4, 32036, true);
  tag(8, "WAVE");
  tag(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true);
  view.setUint32(28, 32000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  tag(36, "data");
  view.setUint32(40, 32000, true);
  silence = bytes;
  return bytes;
}
