import { describe, expect, it } from 'vitest';
import { fillDays, hoursSince, successRate } from './Dashboard';

describe('daily rows for the charts', () => {
  const zero = (date: string) => ({ date, n: 0 });
  const cases: { name: string; rows: { date: string; n: number }[]; want: string[] }[] = [
    { name: 'no rows', rows: [], want: [] },
    { name: 'one day gets the day before', rows: [{ date: '2025-03-01', n: 2 }], want: ['2025-02-28:0', '2025-03-01:2'] },
    { name: 'gaps filled with zeros', rows: [{ date: '2025-01-03', n: 1 }, { date: '2025-01-01', n: 4 }], want: ['2025-01-01:4', '2025-01-02:0', '2025-01-03:1'] },
  ];
  it.each(cases)('$name', ({ rows, want }) => expect(fillDays(rows, zero).map((r) => `${r.date}:${r.n}`)).toEqual(want));
});

describe('dashboard figures', () => {
  it.each([
    [0, 0, 0],
    [3, 4, 75],
    [5, 5, 100],
  ])('success rate of %i in %i is %d%%', (ok, all, want) => expect(successRate(ok, all)).toBe(want));

  it('a custom start day becomes whole hours until now', () => {
    const now = Date.parse('2025-01-03T12:30:00');
    expect(hoursSince('2025-01-03', now)).toBe(13);
    expect(hoursSince('2025-01-01', now)).toBe(61);
    expect(hoursSince('2025-01-04', now)).toBe(1);
  });
});
