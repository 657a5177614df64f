import { describe, expect, it } from 'vitest';
import { EndWatch, POLL_MS, type UnheardEnd, type WatchState } from './endWatch';
import type { RecentCompletedTodo, Todo } from './types';

// A server and a clock of the test's own: `running` lists the task ids the server still runs,
// `finished` the todos it lists as recently finished; sleeping moves the clock.
function setup() {
  const io = {
    clock: 1_000_000,
    running: [] as string[],
    finished: [] as RecentCompletedTodo[],
    polls: 0,
    reports: [] as UnheardEnd[],
    // called while the watch waits its grace: the page's Finished may come then
    duringGrace: () => {},
  };
  const watch = new EndWatch({
    runningTodos: async () => {
      io.polls++;
      return io.running.map((task_id, i) => ({ id: i, task_id }) as unknown as Todo);
    },
    recentCompleted: async () => io.finished,
    report: (e) => io.reports.push(e),
    now: () => io.clock,
    sleep: async (ms) => {
      io.clock += ms;
      io.duringGrace();
    },
  });
  const state = (tasks: string[], lastOutput = io.clock): WatchState => ({
    tasks: tasks.map((taskId, i) => ({ taskId, todoId: i + 1, startedAt: io.clock - 5000 })),
    lastOutput,
    openedAt: 0,
  });
  const end = (todo_id: number, result: string): RecentCompletedTodo => ({
    todo_id,
    title: 't',
    tag_ids: [],
    completed_at: new Date(io.clock).toISOString(),
    result,
    execution_status: 'success',
    trigger_type: 'manual',
    record_id: 7,
  });
  const ticks = async (n: number) => {
    for (let i = 0; i < n; i++) {
      io.clock += POLL_MS;
      await watch.tick();
    }
  };
  return { io, watch, state, end, ticks };
}

describe('the watch for runs that ended unheard', () => {
  it('reports a run that ended on the server and still shows running, with how it ended, once', async () => {
    const { io, watch, state, end, ticks } = setup();
    watch.update(state(['a', 'b']));
    io.running = ['a', 'b'];
    await ticks(1);
    expect(io.reports).toEqual([]);
    io.running = ['b'];
    io.finished = [end(1, '结论')];
    await ticks(1);
    expect(io.reports).toEqual([{ taskId: 'a', end: io.finished[0], seenAt: io.clock - 150 }]);
    // the page has not taken it away yet: it is left alone a while
    watch.update(state(['a', 'b']));
    await ticks(4);
    expect(io.reports).toHaveLength(1);
  });

  it('reports nothing when the Finished event comes within the grace', async () => {
    const { io, watch, state, ticks } = setup();
    watch.update(state(['a']));
    io.duringGrace = () => watch.update(state([]));
    await ticks(3);
    expect(io.polls).toBe(1);
    expect(io.reports).toEqual([]);
  });

  it('asks every turn while output streams or the page is late to say how it stands, else every tenth', async () => {
    const { io, watch, state, ticks } = setup();
    io.running = ['a'];
    // no output for a minute, the page heard each turn: one poll in ten turns
    for (let i = 0; i < 10; i++) {
      watch.update(state(['a'], io.clock - 60_000));
      await ticks(1);
    }
    expect(io.polls).toBe(1);
    // output now: every turn
    io.polls = 0;
    for (let i = 0; i < 4; i++) {
      watch.update(state(['a']));
      await ticks(1);
    }
    expect(io.polls).toBe(4);
    // the page said nothing for 2 s (its main thread is busy): every turn again
    io.polls = 0;
    watch.update(state(['a'], io.clock - 60_000));
    await ticks(8);
    expect(io.polls).toBe(5);
  });

  it('reports a run that is not listed as finished without its end, and nothing while the server is away', async () => {
    const { io, watch, state, ticks } = setup();
    watch.update(state(['a']));
    await ticks(1);
    expect(io.reports).toEqual([{ taskId: 'a', end: undefined, seenAt: io.clock - 150 - 5 * 300 }]);
    const away = new EndWatch({
      runningTodos: () => Promise.reject(new Error('无法连接服务器')),
      recentCompleted: async () => [],
      report: (e) => io.reports.push(e),
      now: () => io.clock,
      sleep: async () => {},
    });
    away.update(state(['b']));
    await away.tick();
    expect(io.reports).toHaveLength(1);
  });

  it('asks less and less often while the server is away, at most every 10 s, and as before once it is back', async () => {
    const { io, state } = setup();
    let down = true;
    const asked: number[] = [];
    const watch = new EndWatch({
      runningTodos: async () => {
        asked.push(io.clock);
        if (down) throw new Error('无法连接服务器');
        return [];
      },
      recentCompleted: async () => [],
      report: () => {},
      now: () => io.clock,
      sleep: async () => {},
    });
    for (let i = 0; i < 200; i++) {
      watch.update(state(['a']));
      io.clock += POLL_MS;
      await watch.tick();
    }
    const gaps = asked.slice(1).map((t, i) => t - asked[i]);
    expect(gaps.slice(0, 4)).toEqual([1000, 2000, 4000, 8000]);
    expect(Math.max(...gaps)).toBe(10_000);
    expect(asked.length).toBeLessThan(20);
    down = false;
    const before = asked.length;
    for (let i = 0; i < 40; i++) {
      watch.update(state(['a']));
      io.clock += POLL_MS;
      await watch.tick();
    }
    // once back (after the last wait), every turn while output streams
    expect(asked.length - before).toBeGreaterThan(15);
  });
});
