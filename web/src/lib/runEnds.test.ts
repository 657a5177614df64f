import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { endRun } from './runEnds';
import { loadLists } from './lists';
import { runsNow, store } from './store';
import { runningTask, todo as pendingTodo } from './fixtures.test-support';

const task = runningTask;
const todo = (id: number) => pendingTodo(id, 'running');

describe("the owner of runs' ends", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    // the lists read again after an end: the server answers with what the page holds
    vi.stubGlobal('fetch', (url: string) => Promise.resolve(new Response(JSON.stringify({ code: 0, data: url === '/xyz/todos' ? store.get().todos : [] }))));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('shows every ended run: the ended task takes the panel from a running one, a waiting one follows, each leaves once shown', () => {
    store.dispatch({ type: 'SET_TODOS', todos: [todo(1), todo(2), todo(3)] });
    for (const [id, todoId] of [
      ['a', 1],
      ['b', 2],
      ['c', 3],
    ] as const)
      store.dispatch({ type: 'ADD_RUNNING_TASK', task: task(id, todoId) });
    const s = () => store.get();
    expect(s().activeTaskId).toBe('a');

    endRun(s().runningTasks.b, { success: true, result: '乙' }, 'stream');
    expect(s().activeTaskId).toBe('b');
    expect(s().runningTasks.b).toMatchObject({ status: 'finished', result: '乙' });
    expect(s().todos.find((t) => t.id === 2)?.status).toBe('completed');
    // still in the panel with its result, it runs no more: running it again asks nothing
    expect(runsNow(s(), 2)).toBe(false);
    expect(runsNow(s(), 1)).toBe(true);
    // a second path telling the same end changes nothing
    endRun(s().runningTasks.b, { success: false, result: 'late' }, 'watch');
    expect(s().runningTasks.b.result).toBe('乙');

    vi.advanceTimersByTime(500);
    endRun(s().runningTasks.a, { success: false, result: '甲' }, 'watch');
    // the result shown is not cut short
    expect(s().activeTaskId).toBe('b');
    expect(s().todos.find((t) => t.id === 1)?.status).toBe('failed');

    vi.advanceTimersByTime(2600);
    expect(s().runningTasks.b).toBeUndefined();
    expect(s().activeTaskId).toBe('a');
    // a, ended 2.6 s ago and shown since b left (at 3 s), stays a second
    vi.advanceTimersByTime(800);
    expect(s().runningTasks.a).toBeDefined();
    vi.advanceTimersByTime(300);
    expect(s().runningTasks.a).toBeUndefined();
    expect(Object.keys(s().runningTasks)).toEqual(['c']);
  });

  it('a list read before a run ended, arriving after its end, does not show the todo running again', async () => {
    store.dispatch({ type: 'SET_TODOS', todos: [todo(6), todo(7)] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('p', 6) });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('q', 7) });
    // the server read the list while both ran
    const stale = [todo(6), todo(7)];
    let answer = () => {};
    vi.stubGlobal(
      'fetch',
      (url: string) =>
        new Promise<Response>((resolve) => {
          const give = () => resolve(new Response(JSON.stringify({ code: 0, data: url === '/xyz/todos' ? stale : [] })));
          if (url === '/xyz/todos') answer = give;
          else give();
        }),
    );
    const loading = loadLists();
    endRun(store.get().runningTasks.p, { success: true, result: null }, 'stream');
    answer();
    await loading;
    expect(store.get().todos.map((t) => t.status)).toEqual(['completed', 'running']);
  });

  it('an end of a run the page does not follow changes nothing; one whose end is not known leaves at once', () => {
    store.dispatch({ type: 'SET_TODOS', todos: [todo(4), todo(5)] });
    endRun(task('x', 4), { success: true, result: null }, 'stream');
    expect(store.get().runningTasks.x).toBeUndefined();
    expect(store.get().todos.find((t) => t.id === 4)?.status).toBe('running');
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('y', 5) });
    endRun(store.get().runningTasks.y, undefined, 'sync');
    vi.advanceTimersByTime(0);
    expect(store.get().runningTasks.y).toBeUndefined();
  });
});
