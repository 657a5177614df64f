import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { endRun, noteStopped, showRecords } from './runEnds';
import { loadLists } from './lists';
import { completeLogsOfEnded, onConnection, onEnded, onSync } from './sync';
import { runsNow, store } from './store';
import { runningTask, todo as pendingTodo } from './fixtures.test-support';
import type { ExecutionRecord } from './types';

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
    // a second path telling the same end changes nothing; the run's record, telling another,
    // corrects it everywhere, and the stream does not undo the record's
    endRun(s().runningTasks.b, { success: true, result: '乙' }, 'records');
    expect(s().runningTasks.b).toMatchObject({ status: 'finished', result: '乙' });
    endRun(s().runningTasks.b, { success: false, result: '乙的记录' }, 'watch');
    expect(s().runningTasks.b).toMatchObject({ success: false, result: '乙的记录' });
    expect(s().todos.find((t) => t.id === 2)?.status).toBe('failed');
    endRun(s().runningTasks.b, { success: true, result: '乙' }, 'stream');
    expect(s().runningTasks.b.result).toBe('乙的记录');
    expect(s().activeTaskId).toBe('b');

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

  it("a run stopped from the page holds the panel against no other run's end", () => {
    for (const id of Object.keys(store.get().runningTasks)) store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id });
    store.dispatch({ type: 'SET_TODOS', todos: [todo(6)] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('long', 6) });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('short', 6) });
    noteStopped('long');
    endRun(store.get().runningTasks.long, { success: false, result: 'Task was cancelled by user' }, 'stream');
    expect(store.get().activeTaskId).toBe('long');
    vi.advanceTimersByTime(200);
    endRun(store.get().runningTasks.short, { success: true, result: '短跑的结论' }, 'stream');
    expect(store.get().activeTaskId).toBe('short');
    // a run that ended by itself still holds the panel until it leaves
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('third', 6) });
    endRun(store.get().runningTasks.third, { success: true, result: '第三' }, 'stream');
    expect(store.get().activeTaskId).toBe('short');
    vi.advanceTimersByTime(5000);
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

describe("the open todo's runs list follows a run's end", () => {
  const record = (id: number, todoId: number, taskId: string, status = 'running', result: string | null = null): ExecutionRecord => ({
    id,
    todo_id: todoId,
    task_id: taskId,
    status,
    result,
    logs: '',
    started_at: '2026-01-01T00:00:00Z',
  });
  const page = (records: ExecutionRecord[]) => ({ records, total: records.length });
  // what the server answers: the records of each todo as it holds them now
  let server: Record<number, ExecutionRecord[]> = {};
  // the URLs the page asked for
  let urls: string[] = [];
  beforeEach(async () => {
    // a draw the earlier tests left scheduled on a real timer comes first: with it pending, the
    // store schedules no draw on the fake timers below
    await new Promise((resolve) => setTimeout(resolve, 40));
    vi.useFakeTimers();
    server = {};
    urls = [];
    vi.stubGlobal('fetch', (url: string) => {
      urls.push(url);
      const u = new URL(url, 'http://x');
      const id = Number(u.searchParams.get('todo_id'));
      // as the server answers `log_tail`: the last entries of each log, and the count of all
      const tail = u.searchParams.get('log_tail');
      const shaped = (r: ExecutionRecord) => {
        if (tail === null) return r;
        const all = (r.logs ? JSON.parse(r.logs) : []) as unknown[];
        return { ...r, logs: JSON.stringify(Number(tail) > 0 ? all.slice(-Number(tail)) : []), log_count: all.length };
      };
      const byId = /^\/xyz\/execution-records\/(\d+)$/.exec(u.pathname);
      const one = byId
        ? Object.values(server)
            .flat()
            .find((r) => r.id === Number(byId[1]))
        : undefined;
      if (byId && !one) return Promise.resolve(new Response(JSON.stringify({ code: 40001, message: 'Not found', data: null }), { status: 404 }));
      const data = one
        ? shaped(one)
        : u.pathname === '/xyz/execution-records'
          ? { records: (server[id] ?? []).map(shaped), total: (server[id] ?? []).length }
          : url === '/xyz/todos'
            ? store.get().todos
            : [];
      return Promise.resolve(new Response(JSON.stringify({ code: 0, data })));
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // Every state the page draws (one per notification), as the panel, the todo's row and heading,
  // and the runs list show the run: they never disagree.
  const watch = (taskId: string, todoId: number) => {
    const drawn: string[] = [];
    const unsubscribe = store.subscribe(() => {
      const s = store.snapshot();
      const panel = s.runningTasks[taskId]?.status ?? 'gone';
      const todo = s.todos.find((t) => t.id === todoId)?.status;
      const listed = s.executionRecords[todoId]?.find((r) => r.task_id === taskId);
      drawn.push(`${panel}/${todo}/${listed?.status}:${listed?.result ?? ''}`);
    });
    return { drawn, unsubscribe };
  };

  const paths: { path: string; end: (taskId: string, todoId: number, recordId: number) => Promise<void> }[] = [
    {
      path: 'stream',
      end: async (taskId, todoId) =>
        onEnded({ type: 'Finished', task_id: taskId, todo_id: todoId, todo_title: '', executor: 'claudecode', success: true, result: '结论' }),
    },
    {
      path: 'watch',
      end: async (taskId) => endRun(store.get().runningTasks[taskId], { success: true, result: '结论' }, 'watch'),
    },
    {
      path: 'sync',
      end: async (taskId, todoId, recordId) => {
        onConnection(false);
        server[todoId] = [record(recordId, todoId, taskId, 'success', '结论')];
        onSync([]);
        await vi.advanceTimersByTimeAsync(50);
      },
    },
    {
      path: 'records',
      end: async (taskId, todoId, recordId) => showRecords(todoId, page([record(recordId, todoId, taskId, 'success', '结论')])),
    },
  ];

  it.each(paths.map((p, i) => ({ ...p, todoId: 20 + i })))(
    'by $path: the list shows the end and its result in the frame the panel, row and heading do, and a page read before it does not undo it',
    async ({ end, todoId }) => {
      const taskId = `run-${todoId}`;
      const recordId = 100 + todoId;
      store.dispatch({ type: 'SET_TODOS', todos: [pendingTodo(todoId, 'running')] });
      store.dispatch({ type: 'ADD_RUNNING_TASK', task: task(taskId, todoId) });
      showRecords(todoId, page([record(recordId, todoId, taskId)]));
      await vi.advanceTimersByTimeAsync(20);
      const { drawn, unsubscribe } = watch(taskId, todoId);
      await end(taskId, todoId, recordId);
      await vi.advanceTimersByTimeAsync(20);
      // the answer to a read made while the run went on comes after its end
      showRecords(todoId, page([record(recordId, todoId, taskId)]));
      await vi.advanceTimersByTimeAsync(20);
      unsubscribe();
      expect(drawn.length).toBeGreaterThan(0);
      expect(drawn.every((d) => d === 'running/running/running:' || d === 'finished/completed/success:结论')).toBe(true);
      expect(drawn.at(-1)).toBe('finished/completed/success:结论');
      const listed = store.get().executionRecords[todoId][0];
      expect(listed.finished_at).toBeTruthy();
      await vi.advanceTimersByTimeAsync(6000);
    },
  );

  // A Sync lacks the entries the server had not stored when it took it, and they were sent
  // before the page listened: the page's own count of a run it joined that way falls short.
  it.each(paths.filter((p) => p.path === 'stream' || p.path === 'records').map((p, i) => ({ ...p, todoId: 50 + i })))(
    'a run joined by a Sync, ended by $path without its log: the panel shows the log and count of its record',
    async ({ path, end, todoId }) => {
      const taskId = `joined-${todoId}`;
      const recordId = 100 + todoId;
      const entry = (n: number) => ({ timestamp: `2026-01-01T00:00:0${n}Z`, type: 'text', content: `第${n}行` });
      const stop = completeLogsOfEnded();
      store.dispatch({ type: 'SET_TODOS', todos: [pendingTodo(todoId, 'running')] });
      store.dispatch({ type: 'SYNC', tasks: [{ ...task(taskId, todoId), recordId, logs: [entry(1)], logCount: 1 }] });
      // the run's Started, sent after the Sync, does not replace what the Sync brought
      store.dispatch({ type: 'ADD_RUNNING_TASK', task: task(taskId, todoId) });
      expect(store.get().runningTasks[taskId]).toMatchObject({ logCount: 1, fromSync: true });
      // (a stopped run's record keeps another result than its Finished tells)
      server[todoId] = [{ ...record(recordId, todoId, taskId, 'success', '记录里的结论'), logs: JSON.stringify([1, 2, 3, 4, 5].map(entry)) }];
      // the frames drawn, as the panel shows the run: its status and its count
      const drawn: string[] = [];
      const unsubscribe = store.subscribe(() => {
        const t = store.snapshot().runningTasks[taskId];
        drawn.push(`${t?.status}:${t?.logCount}`);
      });
      await end(taskId, todoId, recordId);
      await vi.advanceTimersByTimeAsync(20);
      expect(store.get().runningTasks[taskId]).toMatchObject({ status: 'finished', result: '结论' });
      // the stream's end waits for the record's log: no frame shows the end with a log cut short
      if (path === 'stream') expect(drawn.filter((d) => d.startsWith('finished'))).toEqual(['finished:5']);
      unsubscribe();
      // what the server holds of the todo (the lists read after a stop say cancelled) stays
      const held = path === 'stream' ? 'cancelled' : 'completed';
      if (path === 'stream') store.dispatch({ type: 'UPDATE_TODO_STATUS', id: todoId, status: held });
      await vi.advanceTimersByTimeAsync(50);
      const shown = store.get().runningTasks[taskId];
      expect(shown).toMatchObject({ status: 'finished', result: '结论', logCount: 5, behind: false });
      expect(shown.logs.at(-1)?.content).toBe('第5行');
      expect(store.get().todos[0].status).toBe(held);
      // every read of records asked for no more of the log than the page draws
      const reads = urls.filter((u) => u.startsWith('/xyz/execution-records'));
      expect(reads.length).toBeGreaterThan(0);
      expect(reads.every((u) => /[?&]log_tail=(0|5000)$/.test(u))).toBe(true);
      stop();
      await vi.advanceTimersByTimeAsync(6000);
    },
  );
});

describe('two runs of one todo at once', () => {
  const record = (id: number, taskId: string, status = 'running', result: string | null = null): ExecutionRecord => ({
    id,
    todo_id: 30,
    task_id: taskId,
    status,
    result,
    logs: '',
    started_at: '2026-01-01T00:00:00Z',
  });
  beforeEach(async () => {
    await new Promise((resolve) => setTimeout(resolve, 40));
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("each run's card, tab and the todo's row show that run's own status and result; a Sync made before an end does not bring the run back", async () => {
    // the server's todo says the end of the run that finished last, whichever it was
    let serverTodo = pendingTodo(30, 'running');
    vi.stubGlobal('fetch', (url: string) => Promise.resolve(new Response(JSON.stringify({ code: 0, data: url === '/xyz/todos' ? [serverTodo] : [] }))));
    store.dispatch({ type: 'SET_TODOS', todos: [pendingTodo(30, 'running')] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('tx-a', 30) });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('tx-b', 30) });
    store.dispatch({ type: 'SET_EXECUTION_RECORDS', todoId: 30, records: [record(42, 'tx-b'), record(41, 'tx-a')] });
    const s = () => store.get();
    const shown = () => ({
      a: `${s().runningTasks['tx-a']?.status}:${s().runningTasks['tx-a']?.result ?? ''}`,
      b: `${s().runningTasks['tx-b']?.status}:${s().runningTasks['tx-b']?.result ?? ''}`,
      cards: s().executionRecords[30].map((r) => `${r.id}:${r.status}:${r.result ?? ''}`),
      todo: s().todos[0].status,
    });

    // the first run ends (by the watch, from its record); the todo on the server says completed
    serverTodo = pendingTodo(30, 'completed');
    endRun(s().runningTasks['tx-a'], { success: true, result: 'FINAL TXA' }, 'watch', { logs: [], logCount: 3 });
    await loadLists();
    expect(shown()).toEqual({ a: 'finished:FINAL TXA', b: 'running:', cards: ['42:running:', '41:success:FINAL TXA'], todo: 'running' });
    // a page of records read while both ran, and a Sync made then, come after that end
    showRecords(30, { records: [record(42, 'tx-b'), record(41, 'tx-a')], total: 2 });
    store.dispatch({ type: 'SYNC', tasks: [task('tx-a', 30), task('tx-b', 30)] });
    expect(shown()).toEqual({ a: 'finished:FINAL TXA', b: 'running:', cards: ['42:running:', '41:success:FINAL TXA'], todo: 'running' });

    // the second ends by its Finished event, with its own result
    serverTodo = pendingTodo(30, 'failed');
    endRun(s().runningTasks['tx-b'], { success: false, result: 'FINAL TXB' }, 'stream');
    await loadLists();
    expect(shown()).toMatchObject({ b: 'finished:FINAL TXB', cards: ['42:failed:FINAL TXB', '41:success:FINAL TXA'], todo: 'failed' });
    // a Sync made before both ends, applied after them: neither runs again
    store.dispatch({ type: 'SYNC', tasks: [task('tx-a', 30), task('tx-b', 30)] });
    expect(shown()).toMatchObject({ a: 'finished:FINAL TXA', b: 'finished:FINAL TXB', todo: 'failed' });
    vi.advanceTimersByTime(6000);
    store.dispatch({ type: 'SYNC', tasks: [task('tx-a', 30)] });
    expect(s().runningTasks['tx-a']).toBeUndefined();
    expect(s().todos[0].status).toBe('failed');
  });
});

// Last in this file: the lists' answers come on the socket's own time, and may ask for a draw
// after the test has left the fake timers.
describe("a stopped run's todo", () => {
  let serverTodos: ReturnType<typeof todo>[] = [];
  let reads = 0;
  beforeEach(async () => {
    await new Promise((resolve) => setTimeout(resolve, 40));
    vi.useFakeTimers();
    serverTodos = [];
    vi.stubGlobal('fetch', (url: string) => {
      reads++;
      return Promise.resolve(new Response(JSON.stringify({ code: 0, data: url === '/xyz/todos' ? serverTodos : [] })));
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // A stopped run's record tells its end at once; its todo takes that end on the server only once
  // its agent has gone, seconds later maybe, and then its Finished comes.
  it("a stopped run's Finished, after the page has let the run go, shows the todo as the server holds it", async () => {
    for (const id of Object.keys(store.get().runningTasks)) store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id });
    // the server's todo runs on, naming the run, until the stopped run's agent has gone: the
    // row keeps the end the page shows
    serverTodos = [{ ...todo(8), task_id: 'stopped' }];
    store.dispatch({ type: 'SET_TODOS', todos: [todo(8)] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('stopped', 8) });
    noteStopped('stopped');
    endRun(store.get().runningTasks.stopped, { success: false, result: '任务已被手动停止' }, 'records');
    await vi.advanceTimersByTimeAsync(6000);
    expect(store.get().runningTasks.stopped).toBeUndefined();
    expect(store.get().todos[0].status).toBe('failed');
    serverTodos = [{ ...todo(8), status: 'cancelled' }];
    onEnded({ type: 'Finished', task_id: 'stopped', todo_id: 8, todo_title: 't', executor: 'x', success: false, result: 'Task was cancelled by user' });
    await vi.advanceTimersByTimeAsync(50);
    expect(store.get().todos[0].status).toBe('cancelled');
    // a Finished of a run the page never knew reads nothing
    const before = reads;
    onEnded({ type: 'Finished', task_id: 'unknown', todo_id: 8, todo_title: 't', executor: 'x', success: true, result: null });
    await vi.advanceTimersByTimeAsync(100);
    expect(reads).toBe(before);
  });

  // The stop's own end comes first by the stream (its agent went at once), the lists then show the
  // todo cancelled, and the page's read of the records after the stop tells the record's result.
  it("a stopped run's end corrected by its record keeps the todo as the server holds it", async () => {
    for (const id of Object.keys(store.get().runningTasks)) store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id });
    serverTodos = [{ ...todo(9), status: 'cancelled' }];
    store.dispatch({ type: 'SET_TODOS', todos: [todo(9)] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: task('halted', 9) });
    noteStopped('halted');
    onEnded({ type: 'Finished', task_id: 'halted', todo_id: 9, todo_title: 't', executor: 'x', success: false, result: 'Task was cancelled by user' });
    await vi.advanceTimersByTimeAsync(50);
    expect(store.get().todos[0].status).toBe('cancelled');
    const stopped = { id: 90, todo_id: 9, task_id: 'halted', status: 'failed', result: '任务已被手动停止', logs: '', started_at: '2026-01-01T00:00:00Z' };
    showRecords(9, { records: [stopped as ExecutionRecord], total: 1 });
    expect(store.get().runningTasks.halted).toMatchObject({ status: 'finished', result: '任务已被手动停止' });
    expect(store.get().todos[0].status).toBe('cancelled');
    await vi.advanceTimersByTimeAsync(6000);
  });

  // A Sync made while the page's own view of a run is behind may lack a run whose record still
  // tells no end: the run stays shown running, for the end watch to find its end.
  it('a run missing from a Sync whose record still runs stays shown running', async () => {
    for (const id of Object.keys(store.get().runningTasks)) store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id });
    serverTodos = [todo(10)];
    store.dispatch({ type: 'SET_TODOS', todos: [todo(10)] });
    store.dispatch({ type: 'ADD_RUNNING_TASK', task: { ...task('going', 10), recordId: 100 } });
    const running = { id: 100, todo_id: 10, task_id: 'going', status: 'running', logs: '', started_at: '2026-01-01T00:00:00Z' };
    vi.stubGlobal('fetch', (url: string) =>
      Promise.resolve(
        new Response(JSON.stringify({ code: 0, data: url.startsWith('/xyz/execution-records/100') ? running : url === '/xyz/todos' ? serverTodos : [] })),
      ),
    );
    onSync([]);
    await vi.advanceTimersByTimeAsync(6000);
    expect(store.get().runningTasks.going).toMatchObject({ status: 'running' });
    store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: 'going' });
    await vi.advanceTimersByTimeAsync(100);
  });
});
