import { describe, expect, it } from 'vitest';
import { fillDays, hoursSince, successRate } from './Dashboard';
import { axisWidth, countLabel, dayLabel, dayTicks } from './Chart';

describe('daily rows for the charts', () => {
  const zero = (date: string) => ({ date, n: 0 });
  const cases: { name: string; rows: { date: string; n: number }[]; from?: string; want: string[] }[] = [
    { name: 'no rows', rows: [], want: [] },
    { name: 'one day gets the day before', rows: [{ date: '2025-03-01', n: 2 }], want: ['2025-02-28:0', '2025-03-01:2'] },
    { name: 'a custom range starting that day draws it alone', rows: [{ date: '2025-03-01', n: 2 }], from: '2025-03-01', want: ['2025-03-01:2'] },
    {
      name: 'a custom range starts on its first day',
      rows: [{ date: '2025-03-03', n: 2 }],
      from: '2025-03-01',
      want: ['2025-03-01:0', '2025-03-02:0', '2025-03-03:2'],
    },
    {
      name: 'gaps filled with zeros',
      rows: [
        { date: '2025-01-03', n: 1 },
        { date: '2025-01-01', n: 4 },
      ],
      want: ['2025-01-01:4', '2025-01-02:0', '2025-01-03:1'],
    },
  ];
  it.each(cases)('$name', ({ rows, from, want }) => expect(fillDays(rows, zero, from).map((r) => `${r.date}:${r.n}`)).toEqual(want));
});

describe('dashboard figures', () => {
  it.each([
    [0, 0, 0],
    [3, 4, 75],
    [5, 5, 100],
  ])('success rate of %i in %i is %d%%', (ok, all, want) => expect(successRate(ok, all)).toBe(want));

  // the statistics' windows end now: a custom range is asked as the hours since its start
  const now = Date.parse('2025-03-20T08:10:00');
  it.each([
    { name: 'today: the whole hours since midnight, never reaching into the day before', from: '2025-03-20', want: 8 },
    { name: 'a past day: until now, not its length', from: '2025-03-10', want: 10 * 24 + 8 },
    { name: 'at midnight itself: at least one hour', from: '2025-03-20', at: '2025-03-20T00:00:00', want: 1 },
    { name: 'on the hour', from: '2025-03-19', at: '2025-03-20T02:00:00', want: 26 },
    { name: 'a day after today', from: '2025-03-21', want: null },
    { name: 'a missing date', from: '', want: null },
    { name: 'a date that does not parse', from: '2025-13-40', want: null },
  ])('$name', ({ from, at, want }) => expect(hoursSince(from, at ? Date.parse(at) : now)).toBe(want));
});

describe('daily chart ticks', () => {
  const day = 86_400;
  const xs = (n: number) => Array.from({ length: n }, (_, i) => Date.parse('2025-01-30T00:00:00Z') / 1000 + i * day);
  it.each([
    { name: 'two days, both shown', n: 2, width: 400, want: ['01-30', '01-31'] },
    { name: 'a month over a narrow chart keeps whole days and the last one', n: 30, width: 300, want: ['02-04', '02-10', '02-16', '02-22', '02-28'] },
  ])('$name', ({ n, width, want }) => expect(dayTicks(xs(n), width).map(dayLabel)).toEqual(want));
});

describe('y axis labels', () => {
  it.each([
    [0, '0'],
    [950, '950'],
    [12_500, '12.5K'],
    [1_234_567, '1.2M'],
  ])('%d reads %s', (v, want) => expect(countLabel(v)).toBe(want));
  it('the axis is wide enough for its longest label', () => {
    expect(axisWidth(['0', '12.5K'])).toBeGreaterThanOrEqual(16 + 5 * 7);
    expect(axisWidth([])).toBe(40);
  });
});
