import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Helper, WORKER_WAIT_MS } from './helper';

// A worker as the page sees one: what the page posts to it, and what the test makes it do.
class FakeWorker {
  static all: FakeWorker[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: { preventDefault(): void }) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  posted: { kind: string; seq?: number }[] = [];
  ended = false;
  // answers pings by itself unless told not to
  deaf = false;
  constructor() {
    FakeWorker.all.push(this);
  }
  postMessage(m: { kind: string; seq?: number }) {
    this.posted.push(m);
    if (m.kind === 'ping' && !this.deaf) queueMicrotask(() => this.onmessage?.({ data: { kind: 'pong' } }));
  }
  terminate() {
    this.ended = true;
  }
  // its script could not be fetched
  failToLoad() {
    this.onerror?.({ preventDefault() {} });
  }
  answer(data: unknown) {
    this.onmessage?.({ data });
  }
}

describe('a worker that recovers', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeWorker.all = [];
  });
  afterEach(() => vi.useRealTimers());

  it('one whose script does not load is seen and ended; the next use makes a new one', () => {
    const failed = vi.fn();
    const h = new Helper(() => new FakeWorker() as unknown as Worker, vi.fn(), failed);
    h.post({ kind: 'x' });
    FakeWorker.all[0].failToLoad();
    expect([failed.mock.calls.length, FakeWorker.all[0].ended]).toEqual([1, true]);
    h.post({ kind: 'y' });
    expect(FakeWorker.all).toHaveLength(2);
    expect(FakeWorker.all[1].posted).toEqual([{ kind: 'y' }]);
  });

  it('one that leaves a ping unanswered while the page waits for it is given up; one that answers is kept', async () => {
    const failed = vi.fn();
    const h = new Helper(() => new FakeWorker() as unknown as Worker, vi.fn(), failed);
    h.post({ kind: 'x' });
    h.waiting(true);
    await vi.advanceTimersByTimeAsync(5 * WORKER_WAIT_MS);
    expect(failed).not.toHaveBeenCalled();
    expect(FakeWorker.all[0].posted.filter((m) => m.kind === 'ping').length).toBeGreaterThan(0);
    FakeWorker.all[0].deaf = true;
    await vi.advanceTimersByTimeAsync(2 * WORKER_WAIT_MS);
    expect([failed.mock.calls.length, FakeWorker.all[0].ended]).toEqual([1, true]);
    // not waited for, nothing is asked
    h.waiting(false);
    h.post({ kind: 'y' });
    FakeWorker.all[1].deaf = true;
    await vi.advanceTimersByTimeAsync(5 * WORKER_WAIT_MS);
    expect(FakeWorker.all[1].posted).toEqual([{ kind: 'y' }]);
  });
});

describe('the reads of records through their worker', () => {
  beforeEach(() => {
    vi.resetModules();
    FakeWorker.all = [];
    vi.stubGlobal('Worker', FakeWorker);
  });
  afterEach(() => vi.unstubAllGlobals());

  const reads = () => FakeWorker.all.flatMap((w) => w.posted.filter((m) => m.kind === 'read'));

  it('a read whose worker did not start is sent once more to a new one; a second failure fails it; the read after that is answered', async () => {
    const { recordReader } = await import('./recordReader');
    const first = recordReader.running();
    FakeWorker.all[0].failToLoad();
    // the server is back: the new worker answers
    const w = FakeWorker.all[1];
    w.answer({ kind: 'answer', seq: w.posted[0].seq, value: [{ id: 1 }] });
    await expect(first).resolves.toEqual([{ id: 1 }]);

    const second = recordReader.running();
    FakeWorker.all[1].answer({ kind: 'pong' });
    // a worker that has answered and then fails: the reads waiting for it fail at once
    FakeWorker.all[1].failToLoad();
    await expect(second).rejects.toThrow('无法连接服务器');

    const third = recordReader.running();
    FakeWorker.all[2].failToLoad();
    FakeWorker.all[3].failToLoad();
    await expect(third).rejects.toThrow('无法连接服务器');
    const fourth = recordReader.running();
    const last = FakeWorker.all[4];
    last.answer({ kind: 'answer', seq: last.posted[0].seq, value: [] });
    await expect(fourth).resolves.toEqual([]);
    expect(reads()).toHaveLength(6);
  });
});
