// Colour helpers: text that stays readable on a colour the user picked (a tag's colour).

function channel(v: number): number {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

// Relative luminance of "#rgb" or "#rrggbb"; null for anything else.
export function luminance(color: string): number | null {
  let hex = color.trim().replace(/^#/, '');
  if (/^[0-9a-f]{3}$/i.test(hex)) hex = [...hex].map((c) => c + c).join('');
  if (!/^[0-9a-f]{6}$/i.test(hex)) return null;
  const n = parseInt(hex, 16);
  return 0.2126 * channel((n >> 16) & 255) + 0.7152 * channel((n >> 8) & 255) + 0.0722 * channel(n & 255);
}

export function contrast(a: number, b: number): number {
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

// Black or white, whichever reads better on the colour (at least 4.5:1 on any colour).
export function textOn(color: string): string {
  const l = luminance(color) ?? luminance('#868e96')!;
  return contrast(l, 1) >= contrast(l, 0) ? '#ffffff' : '#000000';
}

// The style of a chip painted in a tag's colour.
export function tagStyle(color: string | null | undefined): Record<string, string> {
  const c = color && luminance(color) !== null ? color : '#868e96';
  return { '--tag-color': c, '--tag-text': textOn(c) };
}
