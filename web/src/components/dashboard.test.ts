import { describe, expect, it } from 'vitest';
import { fillDays, rangeHours, successRate } from './Dashboard';
import { dayLabel, dayTicks } from './Chart';

describe('daily rows for the charts', () => {
  const zero = (date: string) => ({ date, n: 0 });
  const cases: { name: string; rows: { date: string; n: number }[]; want: string[] }[] = [
    { name: 'no rows', rows: [], want: [] },
    { name: 'one day gets the day before', rows: [{ date: '2025-03-01', n: 2 }], want: ['2025-02-28:0', '2025-03-01:2'] },
    {
      name: 'gaps filled with zeros',
      rows: [
        { date: '2025-01-03', n: 1 },
        { date: '2025-01-01', n: 4 },
      ],
      want: ['2025-01-01:4', '2025-01-02:0', '2025-01-03:1'],
    },
  ];
  it.each(cases)('$name', ({ rows, want }) => expect(fillDays(rows, zero).map((r) => `${r.date}:${r.n}`)).toEqual(want));
});

describe('dashboard figures', () => {
  it.each([
    [0, 0, 0],
    [3, 4, 75],
    [5, 5, 100],
  ])('success rate of %i in %i is %d%%', (ok, all, want) => expect(successRate(ok, all)).toBe(want));

  it('a custom range ending today becomes whole hours until now', () => {
    const now = Date.parse('2025-01-03T12:30:00');
    expect(rangeHours('2025-01-03', '2025-01-03', now)).toBe(13);
    expect(rangeHours('2025-01-01', '2025-01-03', now)).toBe(61);
    expect(rangeHours('2025-01-04', '2025-01-04', now)).toBe(1);
  });

  const now = Date.parse('2025-03-20T08:10:00');
  it.each([
    { name: 'a past range covers its whole days', from: '2025-03-01', to: '2025-03-02', want: 48 },
    { name: 'one past day', from: '2025-03-10', to: '2025-03-10', want: 24 },
    { name: 'an end after today stops at now', from: '2025-03-19', to: '2025-03-25', want: 33 },
    { name: 'an end before the start', from: '2025-03-05', to: '2025-03-04', want: null },
    { name: 'a missing end', from: '2025-03-05', to: '', want: null },
  ])('$name', ({ from, to, want }) => expect(rangeHours(from, to, now)).toBe(want));
});

describe('daily chart ticks', () => {
  const day = 86_400;
  const xs = (n: number) => Array.from({ length: n }, (_, i) => Date.parse('2025-01-30T00:00:00Z') / 1000 + i * day);
  it.each([
    { name: 'two days, both shown', n: 2, width: 400, want: ['01-30', '01-31'] },
    { name: 'a month over a narrow chart keeps whole days and the last one', n: 30, width: 300, want: ['02-04', '02-10', '02-16', '02-22', '02-28'] },
  ])('$name', ({ n, width, want }) => expect(dayTicks(xs(n), width).map(dayLabel)).toEqual(want));
});
