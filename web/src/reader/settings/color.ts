// The few HSL colour operations the reader themes need, with the usual rules of colour
// manipulation libraries: amounts are percentage points of saturation or lightness, hues turn on
// the colour wheel, and every result is written back as #rrggbb.

interface Rgb {
  r: number;
  g: number;
  b: number;
}

interface Hsl {
  h: number;
  s: number;
  l: number;
}

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

export function parseHex(hex: string): Rgb {
  const text = hex.trim().replace(/^#/, "");
  const full = text.length === 3 ? [...text].map((c) => c + c).join("") : text;
  if (!/^[0-9a-f]{6}$/i.test(full)) throw new Error(`not a hex colour: ${hex}`);
  const value = Number.parseInt(full, 16);
  return { r: (value >> 16) & 255, g: (value >> 8) & 255, b: value & 255 };
}

export function toHex({ r, g, b }: Rgb): string {
  const part = (v: number) =>
    Math.round(Math.min(255, Math.max(0, v)))
      .toString(16)
      .padStart(2, "0");
  return `#${part(r)}${part(g)}${part(b)}`;
}

function toHsl({ r, g, b }: Rgb): Hsl {
  const [rr, gg, bb] = [r / 255, g / 255, b / 255];
  const max = Math.max(rr, gg, bb);
  const min = Math.min(rr, gg, bb);
  const l = (max + min) / 2;
  if (max === min) return { h: 0, s: 0, l };
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h: number;
  if (max === rr) h = (gg - bb) / d + (gg < bb ? 6 : 0);
  else if (max === gg) h = (bb - rr) / d + 2;
  else h = (rr - gg) / d + 4;
  return { h: h * 60, s, l };
}

function fromHsl({ h, s, l }: Hsl): Rgb {
  if (s === 0) return { r: l * 255, g: l * 255, b: l * 255 };
  const hue = (p: number, q: number, t: number) => {
    const u = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
    if (u < 1 / 6) return p + (q - p) * 6 * u;
    if (u < 1 / 2) return q;
    if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
    return p;
  };
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const k = (((h % 360) + 360) % 360) / 360;
  return { r: hue(p, q, k + 1 / 3) * 255, g: hue(p, q, k) * 255, b: hue(p, q, k - 1 / 3) * 255 };
}

const withHsl = (hex: string, change: (hsl: Hsl) => Hsl) => toHex(fromHsl(change(toHsl(parseHex(hex)))));

export const lighten = (hex: string, amount: number) =>
  withHsl(hex, (c) => ({ ...c, l: clamp01(c.l + amount / 100) }));
export const darken = (hex: string, amount: number) =>
  withHsl(hex, (c) => ({ ...c, l: clamp01(c.l - amount / 100) }));
export const desaturate = (hex: string, amount: number) =>
  withHsl(hex, (c) => ({ ...c, s: clamp01(c.s - amount / 100) }));

/** The second of six analogous colours 12° apart (the first is the colour itself): 24° back. */
export const analogous = (hex: string) => withHsl(hex, (c) => ({ ...c, h: (c.h - 24 + 360) % 360 }));
/** The second colour of the triad: 120° on. */
export const triad = (hex: string) => withHsl(hex, (c) => ({ ...c, h: (c.h + 120) % 360 }));

/** `amount` % of the way from `from` to `to`, channel by channel. */
export function mix(from: string, to: string, amount: number): string {
  const a = parseHex(from);
  const b = parseHex(to);
  const p = amount / 100;
  return toHex({ r: a.r + (b.r - a.r) * p, g: a.g + (b.g - a.g) * p, b: a.b + (b.b - a.b) * p });
}

/** Perceived brightness below the middle (the usual YIQ weighting). */
export function isDarkColor(hex: string): boolean {
  const { r, g, b } = parseHex(hex);
  return (r * 299 + g * 587 + b * 114) / 1000 < 128;
}
