import { describe, expect, it } from 'vitest';
import { StreamQueue, TAIL, readMessage, type StreamItem } from './streamQueue';

const out = (task: string, position: number, text = `line ${position}`) => ({
  type: 'Output',
  task_id: task,
  entry: { timestamp: 't', type: 'text', content: text },
  position,
});
const finished = (task: string) => ({ type: 'Finished', task_id: task, todo_id: 1, todo_title: 't', executor: 'x', success: true, result: 'r' });
const stats = (task: string, n: number) => ({ type: 'ExecutionStats', task_id: task, stats: { tool_calls: n, conversation_turns: 0, thinking_count: 0 } });

// What a batch holds, shortly: a run's output as "task@from:first..last", other events by type.
function shown(items: StreamItem[]): string[] {
  return items.map((i) => {
    if (i.kind === 'output') return `${i.taskId}@${i.from}:${i.entries[0].content}..${i.entries.at(-1)!.content}`;
    if (i.kind === 'sync') return `Sync ${i.tasks.map((t) => `${t.taskId}@${t.from}+${t.entries.length}`).join()}`;
    const ev = i.event as { type: string; stats?: { tool_calls: number } };
    return ev.type === 'ExecutionStats' ? `stats ${ev.stats!.tool_calls}` : ev.type;
  });
}

describe('a message of the stream', () => {
  it('holds one event per line; a line that does not read is left out alone', () => {
    expect(readMessage('{"a":1}\n{"b":2}')).toEqual([{ a: 1 }, { b: 2 }]);
    expect(readMessage('{"a":1}\n{broken\n{"b":2}\n')).toEqual([{ a: 1 }, { b: 2 }]);
  });
});

describe("what the stream's worker holds for the page", () => {
  it("keeps each run's output as one stretch with its place, the latest statistics, and every other event in its place", () => {
    const q = new StreamQueue();
    for (const ev of [out('a', 5), stats('a', 1), out('b', 0), out('a', 6), stats('a', 2), { type: 'Skipped', task_id: 'a', count: 3 }, out('a', 7)])
      q.push(ev);
    expect(q.urgent).toBe(false);
    q.push(finished('b'));
    expect(q.urgent).toBe(true);
    q.push(out('a', 8));
    expect(shown(q.take())).toEqual(['a@5:line 5..line 7', 'stats 2', 'b@0:line 0..line 0', 'Finished', 'a@8:line 8..line 8']);
    expect([q.length, q.urgent]).toEqual([0, false]);
  });

  it('a jump in places (entries the server left out) starts a new stretch; the page puts each where it belongs', () => {
    const q = new StreamQueue();
    for (const ev of [out('a', 1), out('a', 2), out('a', 40), out('a', 41)]) q.push(ev);
    expect(shown(q.take())).toEqual(['a@1:line 1..line 2', 'a@40:line 40..line 41']);
  });

  it('a line the server shows and does not store (no place) goes in its own item, between the stretches around it', () => {
    const q = new StreamQueue();
    const unstored = { type: 'Output', task_id: 'a', entry: { timestamp: 't', type: 'info', content: 'Starting' } };
    for (const ev of [unstored, out('a', 0), out('a', 1), { ...unstored, entry: { ...unstored.entry, content: 'finished' } }]) q.push(ev);
    expect(shown(q.take())).toEqual(['a@undefined:Starting..Starting', 'a@0:line 0..line 1', 'a@undefined:finished..finished']);
  });

  it('a run that prints faster than the page takes keeps its last TAIL entries, the place moved with them', () => {
    const q = new StreamQueue();
    for (let i = 0; i < 3 * TAIL; i++) q.push(out('a', i));
    const [item] = q.take();
    expect(
      item.kind === 'output' && [item.from! + item.entries.length, item.entries.length <= 2 * TAIL, item.entries[0].content === `line ${item.from}`],
    ).toEqual([3 * TAIL, true, true]);
  });

  it("reads a Sync's logs: the last TAIL entries of each and where they stand in it", () => {
    const q = new StreamQueue();
    const logs = (n: number) => JSON.stringify(Array.from({ length: n }, (_, i) => ({ timestamp: 't', type: 'text', content: `e${i}` })));
    q.push({
      type: 'Sync',
      tasks: [
        { task_id: 'a', todo_id: 1, todo_title: 't', executor: 'x', logs: logs(3), log_count: 500 },
        { task_id: 'b', todo_id: 2, todo_title: 't', executor: 'x', logs: logs(TAIL + 5) },
        { task_id: 'c', todo_id: 3, todo_title: 't', executor: 'x', logs: 'not a log' },
      ],
    });
    expect(shown(q.take())).toEqual([`Sync a@497+3,b@5+${TAIL},c@0+0`]);
  });
});
