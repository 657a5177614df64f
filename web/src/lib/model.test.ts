import { describe, expect, it, vi } from 'vitest';
import { doubtKey, doubts, placeEntries } from './model';
import { LOG_TAIL, Store, initialState, reducer, type Action, type State } from './store';
import { run, todo } from './fixtures.test-support';
import type { ExecutionRecord, ParsedLogEntry } from './types';

const line = (text: string): ParsedLogEntry => ({ timestamp: '2026-01-01T00:00:00.000Z', type: 'text', content: text });
const lines = (...texts: string[]) => texts.map(line);

describe('a stretch of output put in its place in the log', () => {
  const cases: { name: string; had: string[]; from: number | undefined; entries: string[]; want: string[]; count: number; cut: number }[] = [
    { name: 'the next entries go at the end', had: ['a', 'b'], from: 2, entries: ['c'], want: ['a', 'b', 'c'], count: 3, cut: 0 },
    {
      name: "a Sync's tail repeated by the output after it is taken once",
      had: ['a', 'b', 'c'],
      from: 1,
      entries: ['b', 'c', 'd'],
      want: ['a', 'b', 'c', 'd'],
      count: 4,
      cut: 0,
    },
    { name: 'entries held already change nothing', had: ['a', 'b', 'c'], from: 0, entries: ['a', 'b'], want: ['a', 'b', 'c'], count: 3, cut: 0 },
    {
      name: 'identical lines are each an entry of their own, across an overlap too',
      had: ['x', 'x'],
      from: 1,
      entries: ['x', 'x', 'x'],
      want: ['x', 'x', 'x', 'x'],
      count: 4,
      cut: 0,
    },
    {
      name: 'a gap (entries left out) starts the log shown afresh after it',
      had: ['a', 'b'],
      from: 10,
      entries: ['k', 'l'],
      want: ['k', 'l'],
      count: 12,
      cut: 2,
    },
    {
      name: "a line the server shows and does not store goes at the end, not counted: the count is the record's",
      had: ['a'],
      from: undefined,
      entries: ['b'],
      want: ['a', 'b'],
      count: 1,
      cut: 0,
    },
  ];
  it.each(cases)('$name', ({ had, from, entries, want, count, cut }) => {
    const r = placeEntries(run('a', 1, { logs: lines(...had), logCount: had.length }), from, lines(...entries));
    expect([r.logs.map((e) => e.content), r.logCount, r.logCut]).toEqual([want, count, cut]);
  });

  it('keeps the last LOG_TAIL entries and counts them all; an ended run takes no more', () => {
    let r = run('a');
    for (let k = 0; k < 7; k++)
      r = placeEntries(
        r,
        k * 1000,
        Array.from({ length: 1000 }, (_, i) => line(String(k * 1000 + i))),
      );
    expect(r.logCount).toBe(7000);
    expect(r.logs.length).toBeGreaterThanOrEqual(LOG_TAIL);
    expect(r.logs.at(-1)?.content).toBe('6999');
    expect(r.logCut).toBe(7000 - r.logs.length);
    const ended = { ...r, status: 'finished' as const };
    expect(placeEntries(ended, 7000, lines('late'))).toBe(ended);
  });
});

const T = (id: number, status: string, task_id: string | null = null) => ({ ...todo(id, status), task_id });
const rec = (id: number, taskId: string, status = 'running', result: string | null = null, todoId = 1): ExecutionRecord => ({
  id,
  todo_id: todoId,
  task_id: taskId,
  status,
  result,
  logs: '[]',
  started_at: '2026-01-01T00:00:00Z',
});
const sync = (...ids: string[]): Action => ({
  type: 'SYNC',
  tasks: ids.map((id) => ({ taskId: id, todoId: 1, todoTitle: 't1', executor: 'claudecode', from: 0, entries: [] })),
});
const started = (id: string, todoId = 1): Action => ({ type: 'STARTED', taskId: id, todoId, todoTitle: `t${todoId}`, executor: 'claudecode' });
const finished = (id: string, success = true, result = '好', todoId = 1): Extract<Action, { type: 'RUN_ENDED' }> => ({
  type: 'RUN_ENDED',
  taskId: id,
  todoId,
  success,
  result,
});
const fromRecord = (id: string, success = true, result = '好', todoId = 1): Action => ({
  type: 'RUN_ENDED',
  taskId: id,
  todoId,
  success,
  result,
  fromRecord: true,
});
// the list as read; `asked`: the clock of news at the ask, as the state held it after `at` actions
const listed = (todos: ReturnType<typeof T>[], asked: number): Action => ({ type: 'SET_TODOS', todos, asked });

const play = (actions: Action[]): State => actions.reduce(reducer, initialState);
const doubtsOf = (s: State) => doubts(s, s.synced).map(doubtKey);

// Each case: the sources in the order they reach the page, what the todo shows, and what is left
// to settle from the server.
describe('the one rule: how a todo stands, whatever order its sources arrive in', () => {
  const cases: { name: string; actions: Action[]; shows: string; doubts: string[] }[] = [
    {
      name: "the list read while the run goes, the run's Finished before the page listened, a Sync that names no run: the run is asked about",
      actions: [listed([T(1, 'running', 'a')], 0), sync()],
      shows: 'running',
      doubts: ['run:a'],
    },
    {
      name: '… and its record tells the end: the todo shows it, and its word, which names the ended run, is read again',
      actions: [listed([T(1, 'running', 'a')], 0), sync(), fromRecord('a')],
      shows: 'completed',
      doubts: ['lists'],
    },
    {
      name: '… and the list read again says how the server holds it',
      actions: [listed([T(1, 'running', 'a')], 0), sync(), fromRecord('a'), listed([T(1, 'completed')], 2)],
      shows: 'completed',
      doubts: [],
    },
    {
      name: 'a run the list names that no source has told of is asked about, before any Sync too',
      actions: [listed([T(1, 'running', 'a')], 0)],
      shows: 'running',
      doubts: ['run:a'],
    },
    {
      name: 'a Sync that lists the run the list names confirms it',
      actions: [listed([T(1, 'running', 'a')], 0), sync('a')],
      shows: 'running',
      doubts: [],
    },
    {
      name: 'the list read late: asked before the end, answered after it (it names the ended run: read again)',
      actions: [sync('a'), finished('a'), listed([T(1, 'running', 'a')], 1)],
      shows: 'completed',
      doubts: ['lists'],
    },
    {
      name: "the list asked after the end names the ended run still (a stopped run's todo takes its end after its agent has gone): the page's end",
      actions: [sync('a'), finished('a', false, 'stopped'), listed([T(1, 'running', 'a')], 2)],
      shows: 'failed',
      doubts: ['lists'],
    },
    {
      name: "the list asked after the end that tells another status (a stopped run's todo is cancelled): the server's",
      actions: [sync('a'), finished('a', false, 'stopped'), listed([T(1, 'cancelled')], 2)],
      shows: 'cancelled',
      doubts: [],
    },
    {
      name: "a run stopped: its record's end, then the list asked after it (its todo still holds the other run's end), then its Finished: the list is read again",
      actions: [
        sync('a'),
        { ...fromRecord('a', false, 'stopped'), logs: [], logCount: 0 } as Action,
        listed([T(1, 'completed')], 2),
        finished('a', false, 'Task was cancelled by user'),
      ],
      shows: 'failed',
      doubts: ['lists'],
    },
    {
      name: 'a run started after the list was read shows the todo running',
      actions: [listed([T(1, 'completed')], 0), sync(), started('b')],
      shows: 'running',
      doubts: [],
    },
    {
      name: 'a run started and ended after the list was read: its success is what the server holds, nothing is asked',
      actions: [listed([T(1, 'pending')], 0), sync(), started('b'), finished('b')],
      shows: 'completed',
      doubts: [],
    },
    {
      name: '… its failure may stand otherwise on the server (a stop is cancelled): the list is read again',
      actions: [listed([T(1, 'pending')], 0), sync(), started('b'), finished('b', false)],
      shows: 'failed',
      doubts: ['lists'],
    },
    {
      name: 'two runs of one todo: the end of one leaves it running while the other goes',
      actions: [listed([T(1, 'running', 'b')], 0), sync('a', 'b'), finished('a')],
      shows: 'running',
      doubts: [],
    },
    {
      name: 'a Sync the server made before an end, reaching the page after it, does not bring the run back',
      actions: [listed([T(1, 'running', 'a')], 0), sync('a'), finished('a'), sync('a')],
      shows: 'completed',
      doubts: ['lists'],
    },
    {
      name: 'a run the page holds going that the next Sync does not list is asked about, with the end of its log',
      actions: [listed([T(1, 'running', 'a')], 0), sync('a'), { type: 'STREAM_LOST' }, sync()],
      shows: 'running',
      doubts: ['run:a'],
    },
    {
      name: 'while the stream is away, every run going is asked about',
      actions: [listed([T(1, 'running', 'a')], 0), sync('a'), { type: 'STREAM_LOST' }, { type: 'RUN_HEARD', taskId: 'a', todoId: 1 }],
      shows: 'running',
      doubts: ['run:a'],
    },
    {
      name: 'a page of records that says a run the page holds going has ended ends it',
      actions: [listed([T(1, 'running', 'a')], 0), sync('a'), { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [rec(7, 'a', 'failed', '坏')] }],
      shows: 'failed',
      doubts: ['run:a', 'lists'],
    },
    {
      name: 'a page of records that names a run going the page does not know: the run is asked about',
      actions: [listed([T(1, 'pending')], 0), sync(), { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [rec(7, 'x')] }],
      shows: 'running',
      doubts: ['run:x'],
    },
    {
      name: 'the Finished of a run the page did not know is news of its todo',
      actions: [listed([T(1, 'running', 'a')], 0), sync(), finished('a')],
      shows: 'completed',
      doubts: ['lists'],
    },
    {
      name: "a status set by hand to running, with no run named, is the server's word",
      actions: [listed([T(1, 'running')], 0), sync()],
      shows: 'running',
      doubts: [],
    },
    {
      name: "a run that has no record ends with no end known: the todo shows the server's word",
      actions: [listed([T(1, 'pending')], 0), sync('a'), { type: 'RUN_GONE', taskId: 'a' }],
      shows: 'pending',
      doubts: [],
    },
  ];
  it.each(cases)('$name', ({ actions, shows, doubts: left }) => {
    const s = play(actions);
    expect(s.todos[0].status).toBe(shows);
    expect(doubtsOf(s)).toEqual(left);
  });

  it('a page of records read while the run went, answered after its end, shows the end the page knows', () => {
    const s = play([
      listed([T(1, 'running', 'a')], 0),
      sync('a'),
      finished('a', true, '结论'),
      { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [rec(7, 'a')] },
    ]);
    expect(s.executionRecords[1].map((r) => [r.status, r.result, !!r.finished_at])).toEqual([['success', '结论', true]]);
    expect(s.todos[0].status).toBe('completed');
    expect(s.runs.a.recordId).toBe(7);
  });

  it("a record's end corrects the stream's everywhere, and the stream's does not undo the record's", () => {
    let s = play([
      listed([T(1, 'running', 'a')], 0),
      sync('a'),
      { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [rec(7, 'a')] },
      finished('a', true, '流'),
    ]);
    expect([s.runs.a.result, s.todos[0].status, s.executionRecords[1][0].status]).toEqual(['流', 'completed', 'success']);
    s = reducer(s, fromRecord('a', false, '记录'));
    expect([s.runs.a.result, s.todos[0].status, s.executionRecords[1][0].status, s.executionRecords[1][0].result]).toEqual([
      '记录',
      'failed',
      'failed',
      '记录',
    ]);
    const again = reducer(s, finished('a', true, '流'));
    expect([again.runs.a.result, again.todos[0].status, again.executionRecords[1][0].result]).toEqual(['记录', 'failed', '记录']);
  });

  it('an end whose log the stream may not have brought whole is read again while the panel shows it; the log from the record ends that', () => {
    // the stream was lost and back: the run it did not list ended meanwhile
    let s = play([sync('a'), { type: 'STREAM_LOST' }, sync(), finished('a')]);
    expect(s.runs.a.logShort).toBe(true);
    expect(doubtsOf(s)).toEqual(['run:a']);
    s = reducer(s, { type: 'RUN_ENDED', taskId: 'a', todoId: 1, success: true, result: '好', fromRecord: true, logs: lines('x', 'y'), logCount: 900 });
    expect([s.runs.a.logShort, s.runs.a.logCount, s.runs.a.logs.length]).toEqual([false, 900, 2]);
    expect(doubtsOf(s)).toEqual([]);
  });

  it('a Sync, then the output after it, give each entry once; a Started after the Sync keeps its log', () => {
    let s = play([
      {
        type: 'SYNC',
        tasks: [{ taskId: 'a', todoId: 1, todoTitle: 't1', executor: 'claudecode', from: 98, entries: lines('same', 'same') }],
      },
      started('a'),
      { type: 'OUTPUT', taskId: 'a', from: 99, entries: lines('same', 'same', 'new') },
    ]);
    expect([s.runs.a.logCount, s.runs.a.logs.map((e) => e.content)]).toEqual([102, ['same', 'same', 'same', 'new']]);
    // a reconnection: the new Sync's tail overlaps what the page holds
    s = reducer(reducer(s, { type: 'STREAM_LOST' }), {
      type: 'SYNC',
      tasks: [{ taskId: 'a', todoId: 1, todoTitle: 't1', executor: 'claudecode', from: 99, entries: lines('same', 'same', 'new', 'same') }],
    });
    expect([s.runs.a.logCount, s.runs.a.logs.length, s.runs.a.heard]).toEqual([103, 5, s.synced]);
  });
});

describe('the execution panel', () => {
  it('an ended run takes the panel from a running one; one waiting is shown when the shown one leaves; a run stopped here holds it against none', () => {
    let s = play([sync('a', 'b', 'c')]);
    expect(s.activeTaskId).toBe('a');
    s = reducer(s, { ...finished('b'), now: 1000 });
    expect([s.activeTaskId, s.runs.b.shownAt]).toEqual(['b', 1000]);
    s = reducer(s, { ...finished('a'), now: 1500 });
    expect(s.activeTaskId).toBe('b');
    s = reducer(s, { type: 'LEAVE_PANEL', taskId: 'b', now: 4000 });
    expect([s.activeTaskId, s.runs.a.shownAt, s.runs.b.panel]).toEqual(['a', 4000, false]);
    s = reducer(s, { type: 'LEAVE_PANEL', taskId: 'a', now: 5000 });
    expect(s.activeTaskId).toBe('c');
    // stopped from this page: its end gives the panel up to the next end
    s = reducer(reducer(play([sync('x', 'y')]), { type: 'STOPPED_HERE', taskId: 'x' }), finished('x', false));
    expect(s.activeTaskId).toBe('x');
    s = reducer(s, finished('y'));
    expect(s.activeTaskId).toBe('y');
  });

  it('a run gone without an end leaves the panel at once', () => {
    const s = play([sync('a', 'b'), { type: 'RUN_GONE', taskId: 'a' }]);
    expect([s.runs.a.panel, s.activeTaskId]).toEqual([false, 'b']);
  });

  it('runs of other sources do not enter the panel; a Started brings one in', () => {
    let s = play([sync(), { type: 'RUN_RECORD', taskId: 'a', recordId: 3, todoId: 1 }]);
    expect([s.runs.a.panel, s.runs.a.recordId, s.activeTaskId]).toEqual([false, 3, null]);
    s = reducer(s, started('a'));
    expect([s.runs.a.panel, s.runs.a.recordId, s.activeTaskId]).toEqual([true, 3, 'a']);
  });
});

describe('store actions', () => {
  const cases: { name: string; actions: Action[]; check: (s: State) => void }[] = [
    {
      name: 'ADD_TODO puts the todo first; UPDATE_TODO replaces by id; DELETE_TODO removes',
      actions: [
        listed([T(1, 'pending'), T(2, 'pending')], 0),
        { type: 'ADD_TODO', todo: todo(3) },
        { type: 'UPDATE_TODO', todo: { ...todo(2), title: 'new' } },
        { type: 'DELETE_TODO', id: 1 },
      ],
      check: (s) => expect(s.todos.map((t) => `${t.id}:${t.title}`)).toEqual(['3:t3', '2:new']),
    },
    {
      name: 'tags: ADD_TAG appends, DELETE_TAG removes',
      actions: [
        { type: 'SET_TAGS', tags: [{ id: 1, name: 'a', color: '' }] },
        { type: 'ADD_TAG', tag: { id: 2, name: 'b', color: '' } },
        { type: 'DELETE_TAG', id: 1 },
      ],
      check: (s) => expect(s.tags.map((t) => t.id)).toEqual([2]),
    },
    {
      name: 'progress, statistics and the record of a known run',
      actions: [
        sync('a'),
        { type: 'UPDATE_TASK_TODO_PROGRESS', taskId: 'a', progress: [{ id: null, content: 'c', status: 'pending' }] },
        { type: 'UPDATE_TASK_EXECUTION_STATS', taskId: 'a', stats: { tool_calls: 1, conversation_turns: 2, thinking_count: 3 } },
        { type: 'RUN_RECORD', taskId: 'a', recordId: 9, startedAt: 1234 },
      ],
      check: (s) =>
        expect([s.runs.a.todoProgress?.length, s.runs.a.executionStats?.thinking_count, s.runs.a.recordId, s.runs.a.startedAt]).toEqual([1, 3, 9, 1234]),
    },
    {
      name: 'a drop and a catch-up: disconnected, then connected with a new reload tick',
      actions: [{ type: 'SET_CONNECTED', connected: false }, { type: 'SET_CONNECTED', connected: true }, { type: 'RELOAD' }],
      check: (s) => expect([s.connected, s.reloadTick]).toEqual([true, 1]),
    },
  ];
  it.each(cases)('$name', ({ actions, check }) => check(play(actions)));

  const unknown: Action[] = [
    { type: 'OUTPUT', taskId: 'x', from: 0, entries: [line('a')] },
    { type: 'UPDATE_TASK_TODO_PROGRESS', taskId: 'x', progress: [] },
    { type: 'UPDATE_TASK_EXECUTION_STATS', taskId: 'x', stats: { tool_calls: 0, conversation_turns: 0, thinking_count: 0 } },
    { type: 'RUN_GONE', taskId: 'x' },
    { type: 'RUN_RECORD', taskId: 'x', recordId: 1 },
    { type: 'LEAVE_PANEL', taskId: 'x' },
    { type: 'STOPPED_HERE', taskId: 'x' },
  ];
  it.each(unknown)('$type of a run the page does not know changes nothing', (a) => {
    const s = play([sync('a')]);
    expect(reducer(s, a)).toBe(s);
  });

  it('a todo shown as before keeps its object, so its row is not drawn again', () => {
    const s = play([listed([T(1, 'pending'), T(2, 'running', 'b')], 0), sync('b')]);
    const next = reducer(s, started('c', 2));
    expect(next.todos[0]).toBe(s.todos[0]);
    expect(next.todos[1]).toBe(s.todos[1]);
  });

  it('ended runs that left the panel are kept up to a bound; the oldest go first', () => {
    let s = play([sync()]);
    for (let i = 0; i < 205; i++) s = reducer(s, fromRecord(`r${i}`, true, '', 1));
    expect(Object.keys(s.runs)).toHaveLength(200);
    expect(s.runs.r0).toBeUndefined();
    expect(s.runs.r204).toBeDefined();
  });
});

describe('the store container', () => {
  it('calls back once what changed is drawn, after the listeners; at once when nothing waits to be drawn', async () => {
    vi.useFakeTimers();
    try {
      const s = new Store();
      const seen: string[] = [];
      s.subscribe(() => seen.push('drawn'));
      s.afterDraw(() => seen.push('nothing waited'));
      await vi.advanceTimersByTimeAsync(0);
      s.dispatch({ type: 'RELOAD' });
      s.afterDraw(() => seen.push('after'));
      await vi.advanceTimersByTimeAsync(50);
      expect(seen).toEqual(['nothing waited', 'drawn', 'after']);
    } finally {
      vi.useRealTimers();
    }
  });
});
