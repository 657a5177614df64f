import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SETTLE_MS, settleDoubts, type SettleIo } from './settle';
import { Store, type Action } from './store';
import { todo } from './fixtures.test-support';
import type { RunRecord } from './records';

const running = (id: number, taskId: string) => ({ ...todo(id, 'running'), task_id: taskId });
const sync = (...ids: string[]): Action => ({
  type: 'SYNC',
  tasks: ids.map((id) => ({ taskId: id, todoId: 1, todoTitle: 't1', executor: 'claudecode', from: 0, entries: [] })),
});

// the store tells its subscribers of a change a frame later
const FRAME = 20;

describe('doubts settled from the server', () => {
  let store: Store;
  let asked: string[];
  // what the server holds: each run's record, and the todos
  let records: Record<string, RunRecord | null | Error>;
  let todos: ReturnType<typeof todo>[];
  let stop: () => void;
  const io: SettleIo = {
    lists: async () => {
      asked.push('lists');
      store.dispatch({ type: 'SET_TODOS', todos, asked: store.get().tick });
    },
    run: async (run, withLog) => {
      asked.push(`run ${run.taskId}${withLog ? ' with its log' : ''}`);
      const r = records[run.taskId];
      if (r instanceof Error) throw r;
      return r ?? null;
    },
  };
  beforeEach(() => {
    vi.useFakeTimers();
    store = new Store();
    asked = [];
    records = {};
    todos = [];
    stop = settleDoubts(store, io);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('a todo the list says is running, whose run ended before the page listened, shows its end within SETTLE_MS and a read', async () => {
    store.dispatch({ type: 'SET_TODOS', todos: [running(1, 'a')], asked: 0 });
    store.dispatch(sync());
    records.a = { recordId: 7, running: false, success: true, result: '好', logs: [], logCount: 40 };
    todos = [todo(1, 'completed')];
    await vi.advanceTimersByTimeAsync(SETTLE_MS - 100);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(100 + FRAME);
    expect(asked).toEqual(['run a']);
    expect(store.get().todos[0].status).toBe('completed');
    expect(store.get().runs.a).toMatchObject({ status: 'finished', recordId: 7, result: '好', panel: false });
    // the todo's word, older than the end, is read again
    await vi.advanceTimersByTimeAsync(SETTLE_MS);
    expect(asked).toEqual(['run a', 'lists']);
    await vi.advanceTimersByTimeAsync(20 * SETTLE_MS);
    expect(asked).toEqual(['run a', 'lists']);
  });

  it('a doubt another source resolves in time is never asked about', async () => {
    store.dispatch({ type: 'SET_TODOS', todos: [running(1, 'b')], asked: 0 });
    store.dispatch(sync());
    await vi.advanceTimersByTimeAsync(SETTLE_MS / 2);
    store.dispatch({ type: 'STARTED', taskId: 'b', todoId: 1, todoTitle: 't1', executor: 'claudecode' });
    await vi.advanceTimersByTimeAsync(10 * SETTLE_MS);
    expect(asked).toEqual([]);
  });

  it('a doubt that stays is asked about later each time, but news starts its count again', async () => {
    // the server's todo still names the stopped run (its agent has not gone yet), list after list
    store.dispatch({ type: 'SET_TODOS', todos: [running(1, 'a'), running(2, 'b')], asked: 0 });
    store.dispatch({ type: 'STARTED', taskId: 'b', todoId: 2, todoTitle: 't2', executor: 'claudecode' });
    store.dispatch(sync('a', 'b'));
    store.dispatch({ type: 'RUN_ENDED', taskId: 'a', todoId: 1, success: false, result: 'stopped' });
    todos = [running(1, 'a'), running(2, 'b')];
    const at: number[] = [];
    const t0 = Date.now();
    const lists = io.lists;
    io.lists = () => {
      at.push(Math.round((Date.now() - t0) / FRAME) * FRAME);
      return lists();
    };
    try {
      await vi.advanceTimersByTimeAsync(4 * SETTLE_MS);
      expect(at).toEqual([1, 3].map((n) => n * SETTLE_MS + FRAME));
      // another run ends: the word is asked for again a moment after it, not 4 s later
      store.dispatch({ type: 'RUN_ENDED', taskId: 'b', todoId: 2, success: false, result: '坏' });
      await vi.advanceTimersByTimeAsync(SETTLE_MS + 2 * FRAME);
      expect(at).toHaveLength(3);
      expect(at[2]).toBeLessThanOrEqual(5 * SETTLE_MS + 2 * FRAME);
    } finally {
      io.lists = lists;
    }
  });

  it('while the stream is away the runs going are asked about; one still going is asked again, later', async () => {
    store.dispatch(sync('a'));
    store.dispatch({ type: 'STREAM_LOST' });
    records.a = { recordId: 1, running: true };
    await vi.advanceTimersByTimeAsync(4 * SETTLE_MS);
    expect(asked).toEqual(['run a with its log', 'run a with its log']);
    records.a = { recordId: 1, running: false, success: true, result: '好', logs: [], logCount: 3 };
    await vi.advanceTimersByTimeAsync(4 * SETTLE_MS);
    expect(store.get().runs.a.status).toBe('finished');
  });

  it('a run missing from the Sync after a drop is read with the end of its log; one still going is confirmed; one without a record leaves', async () => {
    store.dispatch(sync('a', 'b', 'c'));
    store.dispatch({ type: 'STREAM_LOST' });
    store.dispatch(sync());
    records.a = { recordId: 1, running: false, success: false, result: '坏', logs: [{ timestamp: 't', type: 'text', content: 'last' }], logCount: 9 };
    records.b = { recordId: 2, running: true };
    records.c = null;
    await vi.advanceTimersByTimeAsync(SETTLE_MS + FRAME);
    expect(asked.sort()).toEqual(['run a with its log', 'run b with its log', 'run c with its log']);
    const { runs } = store.get();
    expect([runs.a.status, runs.a.result, runs.a.logCount, runs.a.logs[0].content]).toEqual(['finished', '坏', 9, 'last']);
    expect([runs.b.status, runs.b.heard === store.get().synced, runs.b.recordId]).toEqual(['running', true, 2]);
    expect([runs.c.status, runs.c.panel]).toEqual(['finished', false]);
  });

  it('a read that fails is asked again, each time later, and from the start again after a new Sync', async () => {
    store.dispatch({ type: 'SET_TODOS', todos: [running(1, 'a')], asked: 0 });
    store.dispatch(sync());
    records.a = new Error('无法连接服务器');
    const at: number[] = [];
    const t0 = Date.now();
    const ask = io.run;
    io.run = (run, withLog) => {
      at.push(Math.round((Date.now() - t0) / FRAME) * FRAME);
      return ask(run, withLog);
    };
    await vi.advanceTimersByTimeAsync(16 * SETTLE_MS);
    expect(at).toEqual([1, 3, 7, 15].map((n) => n * SETTLE_MS + FRAME));
    store.dispatch({ type: 'STREAM_LOST' });
    store.dispatch(sync());
    await vi.advanceTimersByTimeAsync(SETTLE_MS + FRAME);
    io.run = ask;
    expect(at).toHaveLength(5);
    expect(at[4]).toBeLessThanOrEqual(17 * SETTLE_MS + 2 * FRAME);
  });
});
