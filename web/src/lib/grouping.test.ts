import { describe, expect, it } from 'vitest';
import { groupBySession } from './grouping';
import type { ExecutionRecord } from './types';

const r = (id: number, started: string, session: string | null): ExecutionRecord => ({
  id,
  todo_id: 1,
  status: 'success',
  logs: '[]',
  started_at: `2025-01-01T00:${started}:00Z`,
  session_id: session,
});

describe('grouping records by session', () => {
  const cases: { name: string; records: ExecutionRecord[]; want: number[][] }[] = [
    { name: 'records without session are groups of their own, newest first', records: [r(1, '01', null), r(2, '05', null)], want: [[2], [1]] },
    { name: 'a session is ordered oldest first inside', records: [r(3, '09', 's'), r(1, '01', 's'), r(2, '05', 's')], want: [[1, 2, 3]] },
    {
      name: 'groups ordered by their last record, newest first',
      records: [r(1, '01', 'a'), r(2, '02', 'b'), r(3, '10', 'a'), r(4, '05', null)],
      want: [[1, 3], [4], [2]],
    },
    { name: 'an empty list', records: [], want: [] },
    { name: 'empty session text counts as none', records: [r(1, '01', ''), r(2, '02', '')], want: [[2], [1]] },
  ];
  it.each(cases)('$name', ({ records, want }) => {
    expect(groupBySession(records).map((g) => g.records.map((x) => x.id))).toEqual(want);
  });
});
