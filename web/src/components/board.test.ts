import { describe, expect, it } from 'vitest';
import { withEnds } from './ResultsBoard';
import { todo } from '../lib/fixtures.test-support';
import type { KnownEnd } from '../lib/store';
import type { RecentCompletedTodo } from '../lib/types';

const card = (todoId: number, at: string, result: string): RecentCompletedTodo => ({
  todo_id: todoId,
  title: `t${todoId}`,
  tag_ids: [],
  completed_at: at,
  result,
  execution_status: 'success',
  trigger_type: 'manual',
  record_id: todoId * 10,
});
const end = (todoId: number, at: string, result: string, success = true): KnownEnd => ({ todoId, success, result, at, fromRecord: false });

describe('the results board with the ends the page knows', () => {
  const loaded = [card(1, 'T05', '旧的一'), card(2, 'T04', '旧的二')];
  const cases: { name: string; ends: Record<string, KnownEnd>; statuses: Record<number, string>; want: string[] }[] = [
    { name: 'ends learnt before the board was asked for are in its answer', ends: { a: end(1, 'T06', '新') }, statuses: {}, want: ['1:旧的一', '2:旧的二'] },
    {
      name: "an end learnt since takes its todo's card, in front",
      ends: { a: end(2, 'T12', '新的二', false) },
      statuses: { 2: 'failed' },
      want: ['2:新的二:failed', '1:旧的一'],
    },
    {
      name: 'a todo with no card yet gets one; the latest end of a todo wins',
      ends: { a: end(3, 'T11', '三甲'), b: end(3, 'T13', '三乙'), c: end(1, 'T12', '一') },
      statuses: { 1: 'completed', 3: 'completed' },
      want: ['3:三乙', '1:一', '2:旧的二'],
    },
    {
      name: 'a todo another run of which goes on is left as the server said',
      ends: { a: end(2, 'T12', '新') },
      statuses: { 2: 'running' },
      want: ['1:旧的一', '2:旧的二'],
    },
  ];
  it.each(cases)('$name', ({ ends, statuses, want }) => {
    const todos = [1, 2, 3].map((id) => todo(id, statuses[id] ?? 'completed'));
    const shown = withEnds(loaded, 'T10', ends, todos).map((c) => `${c.todo_id}:${c.result}${c.execution_status === 'failed' ? ':failed' : ''}`);
    expect(shown).toEqual(want);
  });
});
