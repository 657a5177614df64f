// Which lines of a log the log view draws, and where it stands, without reading the page's
// layout. The view's scroll box lays its lines out from the bottom (a reversed column), so its
// scroll offset counts from the log's end: 0 at the end, negative above it. A log that grows
// while the view is at its end stays at its end with no scrolling done (the view follows it
// without a layout forced per batch); one that grows while the reader is higher up moves the
// offset by the lines added, so the lines read stay in place. Lines cut from the log's front
// move nothing: the offset from the end is unchanged.
export const ROW = 22;
// lines drawn beyond the view on each side
const OVERSCAN = 10;

// The lines to draw, [first, last), of `n` lines in a view `height` high at offset `offset`
// from the end (0 while it follows the end).
export function linesInView(n: number, height: number, offset: number): { first: number; last: number } {
  const total = n * ROW;
  // the distance from the log's top to the view's top
  const top = Math.max(0, total - height + Math.min(0, offset));
  const first = Math.max(0, Math.floor(top / ROW) - OVERSCAN);
  const last = Math.min(n, Math.ceil((top + height) / ROW) + OVERSCAN);
  return { first, last };
}

// The offset that keeps the lines read in place once `added` lines have come at the end, at
// most as far up as the log's top.
export function offsetAfterGrowth(offset: number, added: number, n: number, height: number): number {
  return Math.max(-Math.max(0, n * ROW - height), offset - added * ROW);
}

// Whether an offset is at the log's end (within a line and a half).
export function atEnd(offset: number): boolean {
  return offset > -ROW * 1.5;
}
