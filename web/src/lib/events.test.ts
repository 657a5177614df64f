import { describe, expect, it } from 'vitest';
import { actionsForFrame, applyBatch, frameHandler, type FrameHandler } from './events';
import { readBatch } from './frameQueue';
import type { Action } from './store';

describe('event frames', () => {
  const cases: { name: string; frame: string; types: string[]; ended?: string }[] = [
    { name: '"Connected" is ignored', frame: 'Connected', types: [] },
    { name: 'a frame that does not parse is ignored', frame: '{nope', types: [] },
    { name: 'an unknown variant is ignored', frame: '{"type":"Other"}', types: [] },
    {
      name: 'Sync replaces the running tasks in one action',
      frame: JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: '', logs: 'bad json' }] }),
      types: ['SYNC'],
    },
    {
      name: 'Started adds a task and marks its todo running',
      frame: JSON.stringify({ type: 'Started', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'codex' }),
      types: ['ADD_RUNNING_TASK', 'UPDATE_TODO_STATUS'],
    },
    {
      name: 'Output appends',
      frame: JSON.stringify({ type: 'Output', task_id: 'a', entry: { timestamp: '', type: 'text', content: 'x' } }),
      types: ['APPEND_TASK_LOG'],
    },
    {
      name: "Finished is handed to the owner of runs' ends",
      frame: JSON.stringify({ type: 'Finished', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'claudecode', success: false, result: null }),
      types: [],
      ended: 'a',
    },
  ];
  it.each(cases)('$name', ({ frame, types, ended }) => {
    const got = actionsForFrame(frame, 7);
    expect(got.actions.map((a) => a.type)).toEqual(types);
    expect(got.ended?.task_id).toBe(ended);
  });

  it('Sync parses the logs text and defaults the executor', () => {
    const logs = JSON.stringify([{ timestamp: '', type: 'text', content: 'hi' }]);
    const { actions } = actionsForFrame(JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: '', logs }] }));
    expect(actions[0]).toMatchObject({ tasks: [{ executor: 'claudecode', logs: [{ content: 'hi' }], status: 'running' }] });
  });

  it("a Sync asked for the logs' last entries shows them and counts all of them", () => {
    const logs = JSON.stringify([{ timestamp: '', type: 'text', content: 'last' }]);
    const { actions } = actionsForFrame(
      JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: 'x', logs, log_count: 90000 }] }),
    );
    expect(actions[0]).toMatchObject({ tasks: [{ logs: [{ content: 'last' }], logCount: 90000 }] });
  });

  it('Finished of a task the page does not know changes nothing', () => {
    const frame = JSON.stringify({ type: 'Finished', task_id: 'zz', todo_id: 1, todo_title: 't', executor: 'x', success: true, result: null });
    expect(actionsForFrame(frame, 0, (id) => id === 'a')).toEqual({ actions: [] });
  });
});

// a batch as the stream's worker reads it and the page applies it
const outputFrames = (h: FrameHandler, frames: string[]) => applyBatch(h, readBatch(frames));

describe('frame handler', () => {
  const out = (task: string, content: string) => JSON.stringify({ type: 'Output', task_id: task, entry: { timestamp: '', type: 'text', content } });
  const setup = () => {
    const actions: Action[] = [];
    const ticks: (() => void)[] = [];
    // for each tick asked for, whether the output applied last was a fast run's
    const fast: boolean[] = [];
    const synced: string[][] = [];
    const ended: string[] = [];
    const h = frameHandler(
      (a) => actions.push(a),
      () => true,
      (run, f) => {
        ticks.push(run);
        fast.push(f);
      },
      {
        onSync: (ids) => synced.push(ids),
        // with the number of actions applied before it
        onEnded: (ev) => ended.push(`${ev.task_id}@${actions.length}`),
      },
    );
    return { actions, ticks, fast, synced, ended, h };
  };

  it('applies a burst of Output frames as one append per task per tick', () => {
    const { actions, ticks, h } = setup();
    for (let i = 0; i < 5000; i++) h.frame(out(i % 2 ? 'a' : 'b', `line ${i}`));
    expect(actions).toEqual([]);
    expect(ticks).toHaveLength(1);
    ticks[0]();
    expect(actions.map((a) => a.type)).toEqual(['APPEND_TASK_LOGS', 'APPEND_TASK_LOGS']);
    const a = actions.find((x) => x.type === 'APPEND_TASK_LOGS' && x.taskId === 'a') as Extract<Action, { type: 'APPEND_TASK_LOGS' }>;
    expect(a.entries).toHaveLength(2500);
    expect(a.entries[0].content).toBe('line 1');
    expect(a.entries[2499].content).toBe('line 4999');
  });

  // The server sends a run's statistics every ten entries of its output: they neither apply the
  // output gathered before them nor come one by one.
  it("applies a run's statistics with its output, the latest only, and paces a fast run's output", () => {
    const { actions, ticks, fast, h } = setup();
    const stats = (task: string, n: number) =>
      JSON.stringify({ type: 'ExecutionStats', task_id: task, stats: { tool_calls: n, conversation_turns: 0, thinking_count: 0 } });
    const frames: string[] = [];
    for (let i = 1; i <= 2000; i++) {
      frames.push(out('a', `line ${i}`));
      if (i % 10 === 0) frames.push(stats('a', i / 10));
    }
    outputFrames(h, frames);
    expect(actions).toEqual([]);
    expect(ticks).toHaveLength(1);
    ticks[0]();
    expect(actions.map((a) => a.type)).toEqual(['APPEND_TASK_LOGS', 'UPDATE_TASK_EXECUTION_STATS']);
    expect(actions[0]).toMatchObject({ taskId: 'a' });
    expect((actions[0] as Extract<Action, { type: 'APPEND_TASK_LOGS' }>).entries).toHaveLength(2000);
    expect(actions[1]).toMatchObject({ taskId: 'a', stats: { tool_calls: 200 } });
    // after that much output the next tick is asked for as a fast run's; after a few lines not
    outputFrames(h, [out('a', 'more'), stats('a', 201)]);
    ticks[1]();
    outputFrames(h, [out('a', 'again')]);
    expect(fast).toEqual([false, true, false]);
  });

  it('applies gathered output before a Finished frame, keeping the order', () => {
    const { actions, ticks, ended, h } = setup();
    h.frame(out('a', 'last words'));
    h.frame(JSON.stringify({ type: 'Finished', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'x', success: true, result: 'r' }));
    expect(actions.map((a) => a.type)).toEqual(['APPEND_TASK_LOGS']);
    expect(ended).toEqual(['a@1']);
    ticks[0]();
    expect(actions).toHaveLength(1);
  });

  it("counts the output the worker left out, and drops a task's waiting entries older than it", () => {
    const { actions, ticks, h } = setup();
    outputFrames(h, [out('a', '1'), out('b', '2')]);
    outputFrames(h, [JSON.stringify({ type: 'Skipped', task_id: 'a', count: 40 }), out('a', '43')]);
    ticks[0]();
    const got = actions.map((a) => (a.type === 'APPEND_TASK_LOGS' ? [a.taskId, a.entries.map((e) => e.content).join(), a.skipped] : a.type));
    expect(got).toEqual([
      ['a', '43', 41],
      ['b', '2', 0],
    ]);
  });

  it('reads a batch of Output frame texts in one go, by task, in order', () => {
    const { actions, ticks, h } = setup();
    outputFrames(h, [out('a', '1'), out('a', '2'), out('b', '3'), out('a', '4')]);
    ticks[0]();
    const got = actions.map((a) => (a.type === 'APPEND_TASK_LOGS' ? `${a.taskId}:${a.entries.map((e) => e.content).join('')}` : a.type));
    expect(got).toEqual(['a:124', 'b:3']);
  });

  it('a batch with other frames among the output applies each in its place', () => {
    const { actions, ended, h } = setup();
    const finished = JSON.stringify({ type: 'Finished', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'x', success: true, result: 'r' });
    outputFrames(h, [out('a', '1'), out('a', '2'), finished, out('b', '3')]);
    const got = actions.map((a) => (a.type === 'APPEND_TASK_LOGS' ? `${a.taskId}:${a.entries.map((e) => e.content).join('')}` : a.type));
    expect(got).toEqual(['a:12']);
    expect(ended).toEqual(['a@1']);
  });

  it('a batch holding a broken frame loses only that frame', () => {
    const { actions, ticks, h } = setup();
    outputFrames(h, [out('a', '1'), '{"type":"Output",', out('a', '2')]);
    ticks[0]();
    expect(actions).toHaveLength(1);
    expect((actions[0] as Extract<Action, { type: 'APPEND_TASK_LOGS' }>).entries.map((e) => e.content)).toEqual(['1', '2']);
  });

  it('reports every Sync with the tasks it holds', () => {
    const { synced, h } = setup();
    h.frame(JSON.stringify({ type: 'Sync', tasks: [] }));
    h.frame(JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'k', todo_id: 2, todo_title: 't', executor: '', logs: '[]' }] }));
    expect(synced).toEqual([[], ['k']]);
  });
});
