import { describe, expect, it } from 'vitest';
import { EndWatch, POLL_MS, type UnheardEnd, type WatchState } from './endWatch';
import type { RunOf, RunRecord } from './records';

// A server of the test's own, by record: each record's task, todo, status and result. `down`
// makes every ask fail; each ask is counted.
interface FakeRecord {
  id: number;
  taskId: string;
  todoId: number;
  status: 'running' | 'success' | 'failed';
  result?: string;
}

function setup() {
  const io = {
    clock: 1_000_000,
    records: [] as FakeRecord[],
    down: false,
    asks: { todos: 0, list: 0, status: 0, read: 0 },
    // each read of a record by id, and whether it was read as most likely ended
    over: [] as [number, boolean][],
    // the task id each running todo names (its latest run's)
    named: {} as Record<number, string>,
    reports: [] as UnheardEnd[],
    // the runs named as ending, once their record's head told the end
    ending: [] as string[],
    // called once an ended run's record is read: the page's Finished may come then
    afterRead: () => {},
    // records whose reads answer only once let go (a slow read on a busy server)
    slow: new Set<number>(),
    letGo: [] as (() => void)[],
  };
  const runRecord = (r: FakeRecord | undefined): RunRecord | null => {
    if (r?.status !== 'running') io.afterRead();
    if (!r) return null;
    if (r.status === 'running') return { recordId: r.id, running: true };
    return { recordId: r.id, running: false, success: r.status === 'success', result: r.result ?? null, logs: [], logCount: 3 };
  };
  const ask = <T>(what: keyof typeof io.asks, value: () => T): Promise<T> => {
    io.asks[what]++;
    return io.down ? Promise.reject(new Error('无法连接服务器')) : Promise.resolve(value());
  };
  const watch = new EndWatch({
    runningTodos: () => ask('todos', () => Object.entries(io.named).map(([id, task_id]) => ({ id: Number(id), task_id }))),
    runningRecords: () => ask('list', () => io.records.filter((r) => r.status === 'running').map((r) => ({ id: r.id, task_id: r.taskId }))),
    // a record by id: its head while it runs, read on when it tells the end
    recordEnd: (id: number, ending: () => void, over: boolean) => {
      const answer = ask('status', () => {
        io.over.push([id, over]);
        const r = runRecord(io.records.find((x) => x.id === id));
        if (r && !r.running) ending();
        return r;
      });
      if (!io.slow.has(id)) return answer;
      return new Promise<RunRecord | null>((resolve) => io.letGo.push(() => resolve(answer)));
    },
    readRun: (run: RunOf) => ask('read', () => runRecord(io.records.find((x) => x.taskId === run.taskId))),
    report: (e) => io.reports.push(e),
    ending: (taskId: string) => io.ending.push(taskId),
    now: () => io.clock,
  });
  // the runs the page shows running; `known`: those whose record ids the page knows
  const state = (tasks: string[], { lastOutput = io.clock, known = true } = {}): WatchState => ({
    tasks: tasks.map((taskId) => {
      const r = io.records.find((x) => x.taskId === taskId)!;
      return { taskId, todoId: r.todoId, ...(known ? { recordId: r.id } : {}) };
    }),
    lastOutput,
    openedAt: 0,
  });
  const ticks = async (n: number) => {
    for (let i = 0; i < n; i++) {
      io.clock += POLL_MS;
      await watch.tick();
    }
  };
  const reported = () => io.reports.map((e) => [e.taskId, e.end.success, e.end.result]);
  return { io, watch, state, ticks, reported };
}

describe('the watch for runs that ended unheard', () => {
  it.each([true, false])(
    'two runs of one todo (record ids known to the page: %s): each is reported when its own record ends, with its own result',
    async (known) => {
      const { io, watch, state, ticks, reported } = setup();
      io.records = [
        { id: 11, taskId: 'a', todoId: 1, status: 'running' },
        { id: 12, taskId: 'b', todoId: 1, status: 'running' },
      ];
      // the todo names its latest run
      io.named = { 1: 'b' };
      watch.update(state(['a', 'b'], { known }));
      await ticks(2);
      expect(io.reports).toEqual([]);
      // while its todo runs, the run it does not name is asked how it stands, its log left out
      expect(io.over.length).toBeGreaterThan(0);
      expect(io.over.every(([, over]) => !over)).toBe(true);
      io.over = [];
      // the first run ends: the todo is no longer running on the server, the second run is
      io.records[0] = { ...io.records[0], status: 'success', result: 'FINAL TXA' };
      io.named = {};
      await ticks(5);
      expect(reported()).toEqual([['a', true, 'FINAL TXA']]);
      // a run whose todo runs no more is read with the end of its log at once
      expect(io.over.filter(([id]) => id === 11)).toEqual([[11, true]]);
      // the end comes from the read of the record by the id known or learnt from the list, not
      // from a read of its own
      expect(io.asks.read).toBe(0);
      // the page has taken the first away; the second goes on for a while, then fails
      watch.update(state(['b'], { known }));
      await ticks(10);
      expect(io.reports).toHaveLength(1);
      io.records[1] = { ...io.records[1], status: 'failed', result: 'FINAL TXB' };
      await ticks(5);
      expect(reported()).toEqual([
        ['a', true, 'FINAL TXA'],
        ['b', false, 'FINAL TXB'],
      ]);
    },
  );

  // A stopped run's late end can leave its todo no longer running while another run of it goes:
  // that run is read with the end of its log once, and from then on asked how it stands first.
  it('a run that goes on while its todo runs no more is read with its log once, then by its head', async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [{ id: 12, taskId: 'b', todoId: 1, status: 'running' }];
    watch.update(state(['b']));
    await ticks(6);
    expect(io.over.map(([, over]) => over)).toEqual([true, false, false, false, false, false]);
    io.records[0] = { ...io.records[0], status: 'success', result: 'FINAL TXB' };
    await ticks(1);
    expect(reported()).toEqual([['b', true, 'FINAL TXB']]);
  });

  it("a slow read of one run's end holds back no other run's", async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [
      { id: 11, taskId: 'a', todoId: 1, status: 'failed', result: 'stopped' },
      { id: 12, taskId: 'b', todoId: 1, status: 'running' },
    ];
    io.slow.add(11);
    watch.update(state(['a', 'b']));
    // a turn's read of the first run's end does not answer
    void watch.tick();
    await ticks(1);
    expect(io.reports).toEqual([]);
    // the second run ends meanwhile: the next turns read and report it
    io.records[1] = { ...io.records[1], status: 'success', result: 'FINAL TXB' };
    await ticks(2);
    expect(reported()).toEqual([['b', true, 'FINAL TXB']]);
    // the first run's record was asked for once, whatever the turns since
    expect(io.letGo).toHaveLength(1);
    io.letGo[0]();
    await new Promise((r) => setTimeout(r, 0));
    expect(reported()).toEqual([
      ['b', true, 'FINAL TXB'],
      ['a', false, 'stopped'],
    ]);
  });

  it('learns record ids from the list of running records once, then asks each record for its status', async () => {
    const { io, watch, state, ticks } = setup();
    io.records = [
      { id: 11, taskId: 'a', todoId: 1, status: 'running' },
      { id: 12, taskId: 'b', todoId: 2, status: 'running' },
    ];
    watch.update(state(['a', 'b'], { known: false }));
    await ticks(10);
    expect(io.asks.list).toBe(1);
    expect(io.asks.status).toBeGreaterThanOrEqual(2 * 8);
    expect(io.reports).toEqual([]);
    // a run its running todo names is not asked about
    io.named = { 1: 'a', 2: 'b' };
    io.asks.status = 0;
    await ticks(5);
    expect(io.asks.status).toBe(0);
  });

  it('learns the record id of a run its todo names once, early, and reads its end by that id alone', async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'running' }];
    io.named = { 1: 'a' };
    watch.update(state(['a'], { known: false }));
    await ticks(20);
    expect(io.asks).toMatchObject({ list: 1, status: 0, read: 0 });
    io.records[0] = { ...io.records[0], status: 'success', result: '结论' };
    io.named = {};
    await ticks(1);
    expect(reported()).toEqual([['a', true, '结论']]);
    expect(io.asks).toMatchObject({ list: 1, status: 1, read: 0 });
    expect(io.ending).toEqual(['a']);
  });

  it('reads a record once for the watch and the catch-up asking together', async () => {
    const { io, watch, state, ticks } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'failed', result: 'x' }];
    watch.update(state(['a']));
    const [, byAsk] = await Promise.all([watch.tick(), watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true)]);
    expect(byAsk).toMatchObject({ running: false, success: false, result: 'x' });
    expect(io.asks.status).toBe(1);
    // the page applies the end it asked for: the watch does not report it too, nor read it again
    await ticks(4);
    expect(io.reports).toEqual([]);
    expect(io.asks.status).toBe(1);
  });

  it("a catch-up whose ask told no end (the run went on, or the read failed) leaves the run's end to the watch", async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'running' }];
    watch.update(state(['a']));
    expect(await watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true)).toMatchObject({ running: true });
    io.down = true;
    await expect(watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true)).rejects.toThrow();
    io.down = false;
    io.records[0] = { ...io.records[0], status: 'success', result: '结论' };
    await ticks(1);
    expect(reported()).toEqual([['a', true, '结论']]);
  });

  it('answers a catch-up that asks just after the watch read the end with that end, not a second read', async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'success', result: '结论' }];
    watch.update(state(['a']));
    await ticks(1);
    expect(reported()).toEqual([['a', true, '结论']]);
    const late = await watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true);
    expect(late).toMatchObject({ running: false, success: true, result: '结论' });
    expect(io.asks.status).toBe(1);
    // once the run is left alone no more, an ask reads its record again
    io.records[0].result = '改过';
    await ticks(30_000 / POLL_MS + 1);
    expect(await watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true)).toMatchObject({ result: '改过' });
  });

  it('reports a run once, and not when its Finished came while its record was read', async () => {
    const { io, watch, state, ticks, reported } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'success', result: '结论' }];
    watch.update(state(['a']));
    await ticks(1);
    expect(reported()).toEqual([['a', true, '结论']]);
    // the page has not taken it away yet: it is left alone a while
    await ticks(8);
    expect(io.reports).toHaveLength(1);

    const other = setup();
    other.io.records = [{ id: 5, taskId: 'c', todoId: 3, status: 'failed', result: 'x' }];
    other.watch.update(other.state(['c']));
    other.io.afterRead = () => other.watch.update({ tasks: [], lastOutput: other.io.clock, openedAt: 0 });
    await other.ticks(3);
    expect(other.io.reports).toEqual([]);
  });

  it('asks every turn while output streams or the page is late to say how it stands, else every twentieth', async () => {
    const { io, watch, state, ticks } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'running' }];
    // no output for a minute, the page heard each turn: one ask in twenty turns
    for (let i = 0; i < 20; i++) {
      watch.update(state(['a'], { lastOutput: io.clock - 60_000 }));
      await ticks(1);
    }
    expect(io.asks.status).toBe(1);
    // output now: every turn
    io.asks.status = 0;
    for (let i = 0; i < 4; i++) {
      watch.update(state(['a']));
      await ticks(1);
    }
    expect(io.asks.status).toBe(4);
    // the page said nothing for 1.5 s (its main thread is busy): every turn again
    io.asks.status = 0;
    watch.update(state(['a'], { lastOutput: io.clock - 60_000 }));
    await ticks(12);
    expect(io.asks.status).toBe(6);
  });

  it("an end found once the server is back, the page's stream still away, is left to the catch-up a while", async () => {
    for (const streamBack of [true, false]) {
      const { io, watch, state, ticks } = setup();
      io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'running' }];
      const away = { ...state(['a']), away: true };
      watch.update(away);
      io.down = true;
      await ticks(8);
      // the server is back, the run ended meanwhile
      io.down = false;
      io.records[0] = { ...io.records[0], status: 'success', result: 'r' };
      for (let i = 0; i < 40 && io.asks.status === 0; i++) {
        watch.update(away);
        await ticks(1);
      }
      expect(io.asks.status).toBe(1);
      expect(io.reports).toEqual([]);
      if (streamBack) {
        // the catch-up asks: answered with what was read, not read again, and not reported
        watch.update(state(['a']));
        expect(await watch.read({ taskId: 'a', todoId: 1, recordId: 11 }, true)).toMatchObject({ running: false, result: 'r' });
        await ticks(30);
        expect(io.reports).toEqual([]);
      } else {
        // the stream stays away: reported after 5 s
        for (let i = 0; i < 30; i++) {
          watch.update(away);
          await ticks(1);
        }
        expect(io.reports.map((e) => e.end)).toMatchObject([{ running: false, result: 'r' }]);
      }
      expect(io.asks.status).toBe(1);
    }
  });

  it('asks less and less often while the server is away, at most every 10 s, and as before once it is back', async () => {
    const { io, watch, state } = setup();
    io.records = [{ id: 11, taskId: 'a', todoId: 1, status: 'running' }];
    io.down = true;
    const asked: number[] = [];
    const tick = async () => {
      const before = io.asks.todos;
      watch.update(state(['a']));
      io.clock += POLL_MS;
      await watch.tick();
      if (io.asks.todos > before) asked.push(io.clock);
    };
    for (let i = 0; i < 200; i++) await tick();
    const gaps = asked.slice(1).map((t, i) => t - asked[i]);
    expect(gaps.slice(0, 4)).toEqual([1000, 2000, 4000, 8000]);
    expect(Math.max(...gaps)).toBe(10_000);
    expect(asked.length).toBeLessThan(20);
    expect(io.reports).toEqual([]);
    io.down = false;
    const before = asked.length;
    for (let i = 0; i < 40; i++) await tick();
    // once back (after the last wait), every turn while output streams
    expect(asked.length - before).toBeGreaterThan(15);
  });
});
