import { describe, expect, it } from 'vitest';
import { FrameQueue, SyncEcho, TAIL, runFrameTaskId, skippedFrame, splitSync } from './frameQueue';

// frames as the server writes them: type first, then the task id
const output = (task: string, n: number) => `{"type":"Output","task_id":"${task}","entry":{"timestamp":"","type":"text","content":"${n}"}}`;
const started = (task: string) => `{"type":"Started","task_id":"${task}","todo_id":1,"todo_title":"t","executor":"codex"}`;
const finished = (task: string) => `{"type":"Finished","task_id":"${task}","todo_id":1,"todo_title":"t","executor":"codex","success":true,"result":"r"}`;

describe('frame queue', () => {
  it('hands everything waiting over in order', () => {
    const q = new FrameQueue();
    q.push(started('a'));
    q.push(output('a', 0));
    q.push(output('b', 1));
    q.push(finished('a'));
    expect(q.take()).toEqual([started('a'), output('a', 0), output('b', 1), finished('a')]);
    expect(q.length).toBe(0);
  });

  it('keeps the last TAIL entries of a run that prints faster than the page takes them, and counts the rest; the end waits behind no more', () => {
    const q = new FrameQueue();
    q.push(started('a'));
    const n = TAIL * 10 + 7;
    for (let i = 0; i < n; i++) {
      q.push(output('a', i));
      if (i % 1000 === 0) q.push(output('b', i));
    }
    q.push(finished('a'));
    const batch = q.take();
    expect(batch.length).toBeLessThanOrEqual(2 * TAIL + 3 + n / 1000);
    expect(batch[0]).toBe(started('a'));
    const kept = batch.filter((f) => f.includes('"task_id":"a","entry"'));
    const skipped = batch.filter((f) => f.startsWith('{"type":"Skipped"'));
    expect(skipped).toHaveLength(1);
    const left = JSON.parse(skipped[0]).count as number;
    expect(left + kept.length).toBe(n);
    // the ones kept are the last, in order, after the count
    expect(kept.at(-1)).toBe(output('a', n - 1));
    expect(kept[0]).toBe(output('a', left));
    expect(batch.indexOf(skipped[0])).toBeLessThan(batch.indexOf(kept[0]));
    // the other run's output and the end keep their places
    expect(batch.filter((f) => f.includes('"task_id":"b"'))).toHaveLength(Math.ceil(n / 1000));
    expect(batch.at(-1)).toBe(finished('a'));
  });

  it("a Sync's logs are handed over as the tasks' output after it, the entries before the last `tail` counted; other frames stay whole", () => {
    const entry = (n: number) => ({ timestamp: '', type: 'text', content: `${n} "引号"` });
    const task = (id: string, logs: string) => ({ task_id: id, todo_id: 1, todo_title: 't', executor: 'codex', logs });
    const sync = JSON.stringify({
      type: 'Sync',
      tasks: [task('a', JSON.stringify([0, 1, 2, 3, 4].map(entry))), task('b', '[]'), task('c', 'not json'), task('d', JSON.stringify([entry(9)]))],
    });
    const [head, ...rest] = splitSync(sync, 2);
    expect(JSON.parse(head)).toEqual({ type: 'Sync', tasks: [task('a', '[]'), task('b', '[]'), task('c', '[]'), task('d', '[]')] });
    expect(rest[0]).toBe(skippedFrame('a', 3));
    expect(rest.slice(1).map((f) => JSON.parse(f))).toEqual([
      { type: 'Output', task_id: 'a', entry: entry(3) },
      { type: 'Output', task_id: 'a', entry: entry(4) },
      { type: 'Output', task_id: 'd', entry: entry(9) },
    ]);
    expect(rest.slice(1).every((f) => f.startsWith('{"type":"Output","task_id":'))).toBe(true);
    for (const f of [output('a', 0), '{"type":"Sync", broken', 'Connected']) expect(splitSync(f)).toEqual([f]);
  });

  it("a Sync asked for its logs' last entries counts all of them by `log_count`", () => {
    const entry = (n: number) => ({ timestamp: '', type: 'text', content: `${n}` });
    const sync = JSON.stringify({
      type: 'Sync',
      tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: 'codex', logs: JSON.stringify([entry(99), entry(100)]), log_count: 100 }],
    });
    const [head, skipped, ...rest] = splitSync(sync, 2);
    expect(JSON.parse(head).tasks[0]).toEqual({ task_id: 'a', todo_id: 1, todo_title: 't', executor: 'codex', logs: '[]' });
    expect(skipped).toBe(skippedFrame('a', 98));
    expect(rest.map((f) => JSON.parse(f).entry.content)).toEqual(['99', '100']);
  });

  it('a count left by the Sync grows with what is cut later', () => {
    const q = new FrameQueue();
    q.push(skippedFrame('a', 100));
    for (let i = 0; i <= 2 * TAIL; i++) q.push(output('a', i));
    const batch = q.take();
    expect(batch[0]).toBe(skippedFrame('a', 100 + TAIL + 1));
    expect(batch).toHaveLength(TAIL + 1);
  });

  it("a cut-off connection's waiting output is dropped, its other frames kept in order; the end of a run whose output went with it too", () => {
    const q = new FrameQueue();
    q.push(output('a', 0));
    q.take();
    q.push(output('a', 1));
    q.push(skippedFrame('b', 3));
    q.push(started('b'));
    q.push(output('b', 2));
    q.push(finished('c'));
    q.push(finished('a'));
    q.dropOutput();
    // a's end would show a log without its last entries: it is read from a's record instead
    expect(q.take()).toEqual([started('b'), finished('c')]);
  });

  it("a run whose end is read from its record: its waiting output, count and Finished are dropped, the other runs' frames kept in order", () => {
    const q = new FrameQueue();
    q.push(started('b'));
    for (let i = 0; i <= 2 * TAIL; i++) q.push(output('a', i));
    q.push(output('b', 1));
    q.push(finished('a'));
    q.push(finished('b'));
    q.dropRun('a');
    expect(q.take()).toEqual([started('b'), output('b', 1), finished('b')]);
    // what comes after counts afresh
    for (let i = 0; i <= 2 * TAIL; i++) q.push(output('b', i));
    expect(q.take()).toHaveLength(TAIL + 1);
    expect(runFrameTaskId(skippedFrame('x', 1))).toBe('x');
    expect([output('a', 0), finished('a'), started('a')].map(runFrameTaskId)).toEqual(['a', 'a', null]);
  });

  it('the output after a Sync that repeats the last entries of its logs is left out, once', () => {
    // the stored log writes an entry's members in another order than the live Output
    const stored = (n: number) => ({ content: `${n}`, timestamp: '', type: 'text' });
    const task = (id: string, ns: number[]) => ({ task_id: id, todo_id: 1, todo_title: 't', executor: 'codex', logs: JSON.stringify(ns.map(stored)) });
    const sync = JSON.stringify({ type: 'Sync', tasks: [task('a', [0, 1, 2, 3, 4]), task('b', [7])] });
    const cases: { name: string; after: string[]; kept: string[] }[] = [
      { name: 'its last entries again, then new ones', after: [output('a', 3), output('a', 4), output('a', 5)], kept: [output('a', 5)] },
      { name: 'its last entry again', after: [output('a', 4), output('a', 5)], kept: [output('a', 5)] },
      { name: 'new ones only', after: [output('a', 5), output('a', 4)], kept: [output('a', 5), output('a', 4)] },
      {
        name: 'a repeat stops where the log goes on otherwise',
        after: [output('a', 2), output('a', 9), output('a', 4)],
        kept: [output('a', 9), output('a', 4)],
      },
      { name: 'after the repeat, a run printing an entry the log held is not taken for one', after: [output('a', 4), output('a', 4)], kept: [output('a', 4)] },
      { name: 'each task on its own', after: [output('b', 7), output('a', 4), output('c', 1)], kept: [output('c', 1)] },
    ];
    for (const c of cases) {
      const echo = new SyncEcho();
      // the Sync keeps its last 3 entries (2, 3, 4 for task a)
      echo.synced(splitSync(sync, 3));
      expect(
        c.after.filter((f) => !echo.echoes(f)),
        c.name,
      ).toEqual(c.kept);
    }
    // a Sync without the task ends the look for it
    const echo = new SyncEcho();
    echo.synced(splitSync(sync, 3));
    echo.synced(splitSync(JSON.stringify({ type: 'Sync', tasks: [] })));
    expect(echo.echoes(output('a', 4))).toBe(false);
  });
});
