import { describe, expect, it } from 'vitest';
import { LOG_TAIL, initialState, reducer, type Action, type State } from './store';
import type { ExecutionRecord } from './types';
import { runningTask, todo } from './fixtures.test-support';

const task = runningTask;
const record = (id: number, todo_id = 1): ExecutionRecord => ({ id, todo_id, status: 'running', logs: '[]', started_at: '' });
const entry = { timestamp: 't', type: 'assistant', content: 'x' };

function run(actions: Action[], from: State = initialState): State {
  return actions.reduce(reducer, from);
}

describe('store actions', () => {
  const cases: { name: string; actions: Action[]; check: (s: State) => void }[] = [
    {
      name: 'ADD_TODO puts the todo first',
      actions: [
        { type: 'SET_TODOS', todos: [todo(1)] },
        { type: 'ADD_TODO', todo: todo(2) },
      ],
      check: (s) => expect(s.todos.map((t) => t.id)).toEqual([2, 1]),
    },
    {
      name: 'UPDATE_TODO replaces by id',
      actions: [
        { type: 'SET_TODOS', todos: [todo(1), todo(2)] },
        { type: 'UPDATE_TODO', todo: { ...todo(2), title: 'new' } },
      ],
      check: (s) => expect(s.todos.map((t) => t.title)).toEqual(['t1', 'new']),
    },
    {
      name: 'DELETE_TODO and DELETE_TAG remove by id',
      actions: [
        { type: 'SET_TODOS', todos: [todo(1), todo(2)] },
        { type: 'SET_TAGS', tags: [{ id: 5, name: 'a', color: '' }] },
        { type: 'DELETE_TODO', id: 1 },
        { type: 'DELETE_TAG', id: 5 },
      ],
      check: (s) => {
        expect(s.todos.map((t) => t.id)).toEqual([2]);
        expect(s.tags).toEqual([]);
      },
    },
    {
      name: 'ADD_TAG appends',
      actions: [
        { type: 'SET_TAGS', tags: [{ id: 1, name: 'a', color: '' }] },
        { type: 'ADD_TAG', tag: { id: 2, name: 'b', color: '' } },
      ],
      check: (s) => expect(s.tags.map((t) => t.id)).toEqual([1, 2]),
    },
    {
      name: 'UPDATE_TODO_STATUS sets status and updated_at',
      actions: [
        { type: 'SET_TODOS', todos: [todo(1)] },
        { type: 'UPDATE_TODO_STATUS', id: 1, status: 'running', now: 'NOW' },
      ],
      check: (s) => expect([s.todos[0].status, s.todos[0].updated_at]).toEqual(['running', 'NOW']),
    },
    {
      name: 'ADD_EXECUTION_RECORD puts the record first in its todo list',
      actions: [
        { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [record(1)] },
        { type: 'ADD_EXECUTION_RECORD', record: record(2) },
      ],
      check: (s) => expect(s.executionRecords[1].map((r) => r.id)).toEqual([2, 1]),
    },
    {
      name: 'UPDATE_EXECUTION_RECORD replaces by id',
      actions: [
        { type: 'SET_EXECUTION_RECORDS', todoId: 1, records: [record(1), record(2)] },
        { type: 'UPDATE_EXECUTION_RECORD', record: { ...record(2), status: 'success' } },
      ],
      check: (s) => expect(s.executionRecords[1].map((r) => r.status)).toEqual(['running', 'success']),
    },
    {
      name: 'the first running task becomes active, later ones do not',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'ADD_RUNNING_TASK', task: task('b') },
      ],
      check: (s) => {
        expect(s.activeTaskId).toBe('a');
        expect(Object.keys(s.runningTasks)).toEqual(['a', 'b']);
      },
    },
    {
      name: 'removing the active task activates the first remaining one',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'ADD_RUNNING_TASK', task: task('b') },
        { type: 'REMOVE_RUNNING_TASK', taskId: 'a' },
      ],
      check: (s) => expect(s.activeTaskId).toBe('b'),
    },
    {
      name: 'removing the last task leaves none active',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'REMOVE_RUNNING_TASK', taskId: 'a' },
      ],
      check: (s) => {
        expect(s.activeTaskId).toBeNull();
        expect(s.runningTasks).toEqual({});
      },
    },
    {
      name: 'removing another task keeps the active one',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'ADD_RUNNING_TASK', task: task('b') },
        { type: 'REMOVE_RUNNING_TASK', taskId: 'b' },
      ],
      check: (s) => expect(s.activeTaskId).toBe('a'),
    },
    {
      name: 'APPEND_TASK_LOG appends to a known task',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'APPEND_TASK_LOG', taskId: 'a', entry },
        { type: 'APPEND_TASK_LOG', taskId: 'a', entry },
      ],
      check: (s) => expect(s.runningTasks.a.logs).toHaveLength(2),
    },
    {
      name: 'APPEND_TASK_LOGS appends a batch in order',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'APPEND_TASK_LOG', taskId: 'a', entry },
        {
          type: 'APPEND_TASK_LOGS',
          taskId: 'a',
          entries: [
            { ...entry, content: 'y' },
            { ...entry, content: 'z' },
          ],
        },
      ],
      check: (s) => expect(s.runningTasks.a.logs.map((e) => e.content)).toEqual(['x', 'y', 'z']),
    },
    {
      name: 'a long log keeps its last LOG_TAIL entries and counts them all, those left out before a batch too',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        ...Array.from({ length: 7 }, (_, k): Action => ({
          type: 'APPEND_TASK_LOGS',
          taskId: 'a',
          entries: Array.from({ length: 1000 }, (_, i) => ({ ...entry, content: String(k * 1000 + i) })),
        })),
        { type: 'APPEND_TASK_LOGS', taskId: 'a', entries: [{ ...entry, content: 'after' }], skipped: 500 },
      ],
      check: (s) => {
        const t = s.runningTasks.a;
        expect(t.logCount).toBe(7501);
        expect(t.logs.length).toBeLessThanOrEqual(LOG_TAIL + 1000);
        expect(t.logs.length).toBeGreaterThanOrEqual(LOG_TAIL);
        expect(t.logs.at(-2)?.content).toBe('6999');
        expect(t.logs.at(-1)?.content).toBe('after');
        // what was cut from the front, not what was left out unread: 7001 held less those kept
        expect(t.logCut).toBe(7001 - t.logs.length);
      },
    },
    {
      name: 'entries left out unread cut nothing from the front: the lines shown keep their places',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'APPEND_TASK_LOGS', taskId: 'a', entries: [{ ...entry, content: 'x' }] },
        { type: 'APPEND_TASK_LOGS', taskId: 'a', entries: [{ ...entry, content: 'y' }], skipped: 300 },
      ],
      check: (s) => expect([s.runningTasks.a.logCount, s.runningTasks.a.logCut, s.runningTasks.a.logs.length]).toEqual([302, 0, 2]),
    },
    {
      name: 'SET_TASK_STARTED counts the task from its record start',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'SET_TASK_STARTED', taskId: 'a', startedAt: 1234 },
      ],
      check: (s) => expect(s.runningTasks.a.startedAt).toBe(1234),
    },
    {
      name: 'a drop and a catch-up: disconnected, then connected with a new reload tick',
      actions: [{ type: 'SET_CONNECTED', connected: false }, { type: 'SET_CONNECTED', connected: true }, { type: 'RELOAD' }],
      check: (s) => expect([s.connected, s.reloadTick]).toEqual([true, initialState.reloadTick + 1]),
    },
    {
      name: 'FINISH_TASK marks finished with success, result and time',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'FINISH_TASK', taskId: 'a', success: false, result: 'r', now: 42 },
      ],
      check: (s) => expect(s.runningTasks.a).toMatchObject({ status: 'finished', success: false, result: 'r', finishedAt: 42 }),
    },
    {
      name: 'progress and stats set the fields of a known task',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'UPDATE_TASK_TODO_PROGRESS', taskId: 'a', progress: [{ id: null, content: 'c', status: 'pending' }] },
        { type: 'UPDATE_TASK_EXECUTION_STATS', taskId: 'a', stats: { tool_calls: 1, conversation_turns: 2, thinking_count: 3 } },
      ],
      check: (s) => {
        expect(s.runningTasks.a.todoProgress).toHaveLength(1);
        expect(s.runningTasks.a.executionStats?.thinking_count).toBe(3);
      },
    },
    {
      name: 'CLEAR_RUNNING_TASKS keeps a finished task for its last seconds on screen',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'ADD_RUNNING_TASK', task: task('b') },
        { type: 'FINISH_TASK', taskId: 'a', success: true, result: 'r', now: 5 },
        { type: 'CLEAR_RUNNING_TASKS' },
      ],
      check: (s) => {
        expect(Object.keys(s.runningTasks)).toEqual(['a']);
        expect(s.activeTaskId).toBe('a');
      },
    },
    {
      name: 'a finished task takes no more output; its log can be replaced by the whole one',
      actions: [
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'FINISH_TASK', taskId: 'a', success: true, result: 'r', now: 5 },
        { type: 'APPEND_TASK_LOGS', taskId: 'a', entries: [{ timestamp: '', type: 'text', content: 'late' }] },
        { type: 'APPEND_TASK_LOG', taskId: 'a', entry: { timestamp: '', type: 'text', content: 'late' } },
        { type: 'SET_TASK_LOGS', taskId: 'a', logs: [{ timestamp: '', type: 'text', content: 'whole' }] },
      ],
      check: (s) => expect(s.runningTasks.a.logs.map((e) => e.content)).toEqual(['whole']),
    },
    {
      name: "RUN_ENDED finishes the task, its todo's status and its loaded record at once",
      actions: [
        { type: 'SET_TODOS', todos: [todo(1, 'running'), todo(2, 'running')] },
        {
          type: 'SET_EXECUTION_RECORDS',
          todoId: 1,
          records: [
            { ...record(8), task_id: 'a' },
            { ...record(7), status: 'success', task_id: 'old' },
          ],
        },
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'RUN_ENDED', taskId: 'a', todoId: 1, success: false, result: 'why', now: 60_000 },
      ],
      check: (s) => {
        expect(s.runningTasks.a).toMatchObject({ status: 'finished', success: false, result: 'why', finishedAt: 60_000 });
        expect(s.todos.map((t) => t.status)).toEqual(['failed', 'running']);
        expect(s.todos[0].updated_at).toBe(new Date(60_000).toISOString());
        expect(s.executionRecords[1].map((r) => [r.status, r.result, r.finished_at])).toEqual([
          ['failed', 'why', new Date(60_000).toISOString()],
          ['success', undefined, undefined],
        ]);
      },
    },
    {
      name: 'RUN_ENDED of one run leaves its todo running while another of its runs goes on',
      actions: [
        { type: 'SET_TODOS', todos: [todo(1, 'running')] },
        { type: 'ADD_RUNNING_TASK', task: task('a') },
        { type: 'ADD_RUNNING_TASK', task: task('b') },
        { type: 'RUN_ENDED', taskId: 'a', todoId: 1, success: true, result: 'r' },
      ],
      check: (s) => {
        expect(s.runningTasks.a.status).toBe('finished');
        expect(s.todos[0].status).toBe('running');
      },
    },
    {
      name: 'CLEAR_RUNNING_TASKS empties the map and the active task',
      actions: [{ type: 'ADD_RUNNING_TASK', task: task('a') }, { type: 'CLEAR_RUNNING_TASKS' }],
      check: (s) => {
        expect(s.runningTasks).toEqual({});
        expect(s.activeTaskId).toBeNull();
      },
    },
    {
      name: 'SELECT_TODO with none clears the selection',
      actions: [
        { type: 'SELECT_TODO', id: 3 },
        { type: 'SELECT_TODO', id: null },
      ],
      check: (s) => expect(s.selectedTodoId).toBeNull(),
    },
  ];
  it.each(cases)('$name', ({ actions, check }) => check(run(actions)));

  const unknown: Action[] = [
    { type: 'APPEND_TASK_LOG', taskId: 'x', entry },
    { type: 'APPEND_TASK_LOGS', taskId: 'x', entries: [entry] },
    { type: 'SET_TASK_STARTED', taskId: 'x', startedAt: 1 },
    { type: 'UPDATE_TASK_TODO_PROGRESS', taskId: 'x', progress: [] },
    { type: 'UPDATE_TASK_EXECUTION_STATS', taskId: 'x', stats: { tool_calls: 0, conversation_turns: 0, thinking_count: 0 } },
    { type: 'FINISH_TASK', taskId: 'x', success: true, result: null },
    { type: 'RUN_ENDED', taskId: 'x', todoId: 1, success: true, result: null },
    { type: 'REMOVE_RUNNING_TASK', taskId: 'x' },
  ];
  it.each(unknown)('$type for an unknown task changes nothing', (a) => {
    const s = run([{ type: 'ADD_RUNNING_TASK', task: task('a') }]);
    expect(reducer(s, a)).toBe(s);
  });
});
