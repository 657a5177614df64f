import { describe, expect, it } from 'vitest';
import { ROW, atEnd, linesInView, offsetAfterGrowth } from './logWindow';

describe("the log view's lines", () => {
  it.each([
    { name: 'a short log: every line, from the top', n: 5, height: 200, offset: 0, first: 0, last: 5 },
    { name: 'following a long log: its last lines', n: 10000, height: 220, offset: 0, first: 9980, last: 10000 },
    { name: 'read higher up: the lines there', n: 10000, height: 220, offset: -100 * ROW, first: 9880, last: 9910 },
    { name: 'at the top', n: 10000, height: 220, offset: -(10000 * ROW - 220), first: 0, last: 20 },
  ])('$name', ({ n, height, offset, first, last }) => {
    expect(linesInView(n, height, offset)).toEqual({ first, last });
  });

  it('a log that grows keeps the view at its end while it follows, and the lines read in place while not', () => {
    const height = 220;
    // following: the offset stays 0 and the last lines are drawn, however much comes
    expect(linesInView(12000, height, 0).last).toBe(12000);
    // read 100 lines up: 500 lines come, the offset moves by them and the same lines are drawn
    const before = linesInView(10000, height, -100 * ROW);
    const offset = offsetAfterGrowth(-100 * ROW, 500, 10500, height);
    expect(linesInView(10500, height, offset)).toEqual(before);
    expect(atEnd(offset)).toBe(false);
    // never above the log's top
    expect(offsetAfterGrowth(-(10 * ROW - height), 5, 15, height)).toBe(-(15 * ROW - height));
    expect(atEnd(0)).toBe(true);
    expect(atEnd(-ROW)).toBe(true);
  });
});
