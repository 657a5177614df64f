import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StreamCommand, StreamMessage } from './stream.worker';

// The stream's worker against a fake socket: what it hands the page, and when it closes a
// connection it takes to be behind.
class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.();
  }
}

const output = (task: string, n: number, at: number) =>
  `{"type":"Output","task_id":"${task}","entry":{"timestamp":"${new Date(at).toISOString()}","type":"text","content":"line ${n}"}}`;

describe("the event stream's worker", () => {
  const posted: StreamMessage[] = [];
  let command: (c: StreamCommand) => void;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    FakeSocket.all = [];
    posted.length = 0;
    const scope = { postMessage: (m: StreamMessage) => posted.push(m), onmessage: null as ((e: { data: StreamCommand }) => void) | null };
    vi.stubGlobal('self', scope);
    vi.stubGlobal('WebSocket', FakeSocket);
    await import('./stream.worker');
    command = (c) => scope.onmessage!({ data: c });
    command({ kind: 'start', url: 'ws://x/xyz/events?log_tail=2000' });
    FakeSocket.all[0].onopen!();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('hands batches over read: runs of output as lists of entries, other events in their places', () => {
    const ws = FakeSocket.all[0];
    const now = Date.now();
    ws.onmessage!({ data: output('a', 1, now) });
    vi.advanceTimersByTime(20);
    ws.onmessage!({ data: output('a', 2, now) });
    ws.onmessage!({ data: '{"type":"Finished","task_id":"a","todo_id":1,"todo_title":"t","executor":"x","success":true,"result":"r"}' });
    command({ kind: 'ack', generation: 1 });
    const batches = posted.filter((m) => m.kind === 'batch');
    expect(batches.map((b) => b.kind === 'batch' && b.items.map((i) => (i.kind === 'output' ? i.entries.map((e) => e.content).join() : i.event.type)))).toEqual(
      [['line 1'], ['line 2', 'Finished']],
    );
  });

  // A chatty run's statistics come every ten entries: handing each over at once would have the
  // page take a batch per round trip, hundreds a second.
  it("lets a run's statistics wait for the next batch with its output; any other event goes at once", () => {
    const ws = FakeSocket.all[0];
    const now = Date.now();
    const stats = (n: number) => `{"type":"ExecutionStats","task_id":"a","stats":{"num_turns":${n}}}`;
    ws.onmessage!({ data: [output('a', 1, now), stats(1), output('a', 2, now), stats(2)].join('\n') });
    expect(posted.filter((m) => m.kind === 'batch')).toEqual([]);
    vi.advanceTimersByTime(20);
    const batches = posted.filter((m) => m.kind === 'batch');
    expect(batches).toHaveLength(1);
    command({ kind: 'ack', generation: 1 });
    ws.onmessage!({ data: '{"type":"Started","task_id":"b","todo_id":2,"todo_title":"u","executor":"x"}' });
    expect(posted.filter((m) => m.kind === 'batch')).toHaveLength(2);
  });

  // The page applies a chatty run's output a few times a second: output handed over sooner
  // would only be read, held and cut there.
  it('holds output alone as long as the page says with its ack; any other event takes it along at once', () => {
    const ws = FakeSocket.all[0];
    const now = Date.now();
    const batches = () => posted.filter((m) => m.kind === 'batch');
    ws.onmessage!({ data: output('a', 1, now) });
    vi.advanceTimersByTime(20);
    expect(batches()).toHaveLength(1);
    command({ kind: 'ack', generation: 1, wait: 300 });
    ws.onmessage!({ data: output('a', 2, now) });
    vi.advanceTimersByTime(290);
    expect(batches()).toHaveLength(1);
    vi.advanceTimersByTime(20);
    expect(batches()).toHaveLength(2);
    command({ kind: 'ack', generation: 1, wait: 300 });
    ws.onmessage!({ data: [output('a', 3, now), '{"type":"Started","task_id":"b","todo_id":2,"todo_title":"u","executor":"x"}'].join('\n') });
    const last = batches().at(-1)!;
    expect(batches()).toHaveLength(3);
    expect(last.kind === 'batch' && last.items.map((i) => (i.kind === 'output' ? i.entries.map((e) => e.content).join() : i.event.type))).toEqual([
      'line 3',
      'Started',
    ]);
  });

  // The server sends every event it has ready at once in one message, one per line.
  it("takes a message's lines as its events in order, and none after one that closes the connection", () => {
    const ws = FakeSocket.all[0];
    const now = Date.now();
    const finished = '{"type":"Finished","task_id":"a","todo_id":1,"todo_title":"t","executor":"x","success":true,"result":"r"}';
    ws.onmessage!({ data: [output('a', 1, now), output('a', 2, now), finished, output('b', 1, now)].join('\n') });
    command({ kind: 'ack', generation: 1 });
    vi.advanceTimersByTime(20);
    const items = posted.flatMap((m) => (m.kind === 'batch' ? m.items : []));
    expect(items.map((i) => (i.kind === 'output' ? `${i.taskId} ${i.entries.map((e) => e.content).join()}` : i.event.type))).toEqual([
      'a line 1,line 2',
      'Finished',
      'b line 1',
    ]);

    // output long past the end of 'a' closes the connection; a browser tells the close later
    command({ kind: 'ended', taskId: 'a' });
    ws.close = () => {
      ws.closed = true;
    };
    const started = '{"type":"Started","task_id":"c","todo_id":2,"todo_title":"u","executor":"x"}';
    ws.onmessage!({ data: [output('b', 2, now), output('a', 3, now - 10_000), started].join('\n') });
    expect(ws.closed).toBe(true);
    ws.onclose!();
    command({ kind: 'ack', generation: 1 });
    vi.advanceTimersByTime(20);
    const after = posted.flatMap((m) => (m.kind === 'batch' ? m.items : [])).slice(items.length);
    expect(after.filter((i) => i.kind === 'event' && i.event.type === 'Started')).toEqual([]);
  });

  // A run whose end the page shows: its output is past, its Finished still tells the page that the
  // server has stored the whole end (a stopped run's todo takes it then). A run the end watch has
  // found ended, not shown yet: its Finished would end it with a log cut short.
  it('passes on the Finished of a run whose end the page shows, waiting or to come; drops the one of a run the watch found ended', () => {
    const ws = FakeSocket.all[0];
    const channel = { onmessage: null as ((m: { data: string }) => void) | null };
    command({ kind: 'ends', port: channel as unknown as MessagePort });
    const finished = (task: string) => `{"type":"Finished","task_id":"${task}","todo_id":1,"todo_title":"t","executor":"x","success":false,"result":"r"}`;
    const now = Date.now();
    // a batch with the page, so what comes meanwhile waits
    ws.onmessage!({ data: output('other', 1, now) });
    vi.advanceTimersByTime(20);
    ws.onmessage!({ data: output('shown', 1, now) });
    ws.onmessage!({ data: finished('shown') });
    command({ kind: 'ended', taskId: 'shown' });
    channel.onmessage!({ data: 'found' });
    ws.onmessage!({ data: output('found', 1, now) });
    ws.onmessage!({ data: finished('found') });
    command({ kind: 'ack', generation: 1 });
    command({ kind: 'ended', taskId: 'later' });
    ws.onmessage!({ data: output('later', 1, now) });
    ws.onmessage!({ data: finished('later') });
    command({ kind: 'ack', generation: 1 });
    const items = posted.flatMap((m) => (m.kind === 'batch' ? m.items : []));
    expect(items.map((i) => (i.kind === 'output' ? `output ${i.taskId}` : `${i.event.type} ${(i.event as { task_id: string }).task_id}`))).toEqual([
      'output other',
      'Finished shown',
      'Finished later',
    ]);
  });

  // Two runs of one todo, one stopped: its record tells the end before its agent has gone, and
  // what it prints meanwhile still comes. The connection is not behind: it stays, so the other
  // run's output and end come on without a reconnection and its Sync.
  it("a stopped run's last output, fresh, is dropped without closing the connection; output long past its end closes it", () => {
    const ws = FakeSocket.all[0];
    command({ kind: 'ended', taskId: 'stopped' });
    const now = Date.now();
    ws.onmessage!({ data: output('stopped', 1, now - 200) });
    ws.onmessage!({ data: output('other', 1, now) });
    vi.advanceTimersByTime(20);
    expect(ws.closed).toBe(false);
    expect(FakeSocket.all).toHaveLength(1);
    const items = posted.flatMap((m) => (m.kind === 'batch' ? m.items : []));
    expect(items.map((i) => i.kind === 'output' && i.taskId)).toEqual(['other']);

    // a connection seconds behind: what it still brings of the ended run was printed long ago
    ws.onmessage!({ data: output('stopped', 2, now - 10_000) });
    expect(ws.closed).toBe(true);
    expect(posted.at(-1)).toEqual({ kind: 'close', skipped: true });
    expect(FakeSocket.all).toHaveLength(2);
  });
});
