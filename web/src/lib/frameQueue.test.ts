import { describe, expect, it } from 'vitest';
import { FrameQueue, MOST_FRAMES, splitSync } from './frameQueue';

// frames as the server writes them: type first, then the task id
const output = (task: string, n: number) => `{"type":"Output","task_id":"${task}","entry":{"timestamp":"","type":"text","content":"${n}"}}`;
const started = (task: string) => `{"type":"Started","task_id":"${task}","todo_id":1,"todo_title":"t","executor":"codex"}`;
const finished = (task: string) => `{"type":"Finished","task_id":"${task}","todo_id":1,"todo_title":"t","executor":"codex","success":true,"result":"r"}`;

function drain(q: FrameQueue): string[] {
  const all: string[] = [];
  while (q.length > 0) all.push(...q.take());
  return all;
}

describe('frame queue', () => {
  it('hands frames over in order, in batches of at most MOST_FRAMES, or all at once', () => {
    const q = new FrameQueue();
    for (let i = 0; i < MOST_FRAMES * 2 + 5; i++) expect(q.push(output('a', i))).toBeNull();
    const first = q.take();
    expect(first).toHaveLength(MOST_FRAMES);
    expect(first[0]).toBe(output('a', 0));
    q.push(output('a', -1));
    const rest = q.take(true);
    expect(rest).toHaveLength(MOST_FRAMES + 6);
    expect(rest[0]).toBe(output('a', MOST_FRAMES));
    expect(rest.at(-1)).toBe(output('a', -1));
    expect(q.length).toBe(0);
  });

  it('keeps the order while the page is at most a batch behind', () => {
    const q = new FrameQueue();
    for (let i = 0; i < MOST_FRAMES - 1; i++) q.push(output('a', i));
    expect(q.push(finished('a'))).toBeNull();
    expect(drain(q).at(-1)).toBe(finished('a'));
  });

  it("a run's end goes ahead of its waiting output when the page is behind; other runs keep theirs", () => {
    const q = new FrameQueue();
    q.push(output('a', 0));
    q.take();
    for (let i = 1; i <= MOST_FRAMES; i++) {
      q.push(output('a', i));
      if (i % 100 === 0) q.push(output('b', i));
    }
    expect(q.push(finished('a'))).toBe('a');
    q.push(output('b', -1));
    expect(drain(q)).toEqual([...Array.from({ length: MOST_FRAMES / 100 }, (_, k) => output('b', (k + 1) * 100)), output('b', -1)]);
  });

  it.each([
    ['Started', started('a')],
    ['Sync', `{"type":"Sync","tasks":[]}`],
  ])('a run the page has not heard start keeps its order (%s waiting)', (_, start) => {
    const q = new FrameQueue();
    q.push(start);
    for (let i = 0; i < MOST_FRAMES; i++) q.push(output('a', i));
    expect(q.push(finished('a'))).toBeNull();
    const all = drain(q);
    expect(all[0]).toBe(start);
    expect(all.at(-1)).toBe(finished('a'));
    expect(all).toHaveLength(MOST_FRAMES + 2);
  });

  it("a Sync's logs are handed over as the tasks' output after it; other frames stay whole", () => {
    const entry = (n: number) => ({ timestamp: '', type: 'text', content: `${n} "引号"` });
    const task = (id: string, logs: string) => ({ task_id: id, todo_id: 1, todo_title: 't', executor: 'codex', logs });
    const sync = JSON.stringify({ type: 'Sync', tasks: [task('a', JSON.stringify([entry(0), entry(1)])), task('b', '[]'), task('c', 'not json')] });
    const [head, ...rest] = splitSync(sync);
    expect(JSON.parse(head)).toEqual({ type: 'Sync', tasks: [task('a', '[]'), task('b', '[]'), task('c', 'not json')] });
    expect(rest.map((f) => JSON.parse(f))).toEqual([0, 1].map((n) => ({ type: 'Output', task_id: 'a', entry: entry(n) })));
    expect(rest.every((f) => f.startsWith('{"type":"Output","task_id":"a"'))).toBe(true);
    for (const f of [output('a', 0), '{"type":"Sync", broken', 'Connected']) expect(splitSync(f)).toEqual([f]);
  });

  it("a cut-off connection's waiting output is dropped, its other frames kept in order", () => {
    const q = new FrameQueue();
    q.push(output('a', 0));
    q.take();
    q.push(output('a', 1));
    q.push(started('b'));
    q.push(output('b', 2));
    q.push(finished('a'));
    q.dropOutput();
    expect(q.take(true)).toEqual([started('b'), finished('a')]);
  });
});
