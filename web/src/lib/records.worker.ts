// The reads of execution records (records.ts), off the page's main thread: the page sends
// numbered reads, the worker answers each with its value or its error's message. A read the
// page no longer wants is cancelled by its number: its answer is not read on (the server stops
// sending it), and no answer comes. A ping is answered at once.
/// <reference lib="webworker" />
import { readRecords, type RecordRead } from './records';

export type RecordAsk = { kind: 'read'; seq: number; ask: RecordRead } | { kind: 'cancel'; seq: number } | { kind: 'ping' };
export type RecordAnswer = { kind: 'answer'; seq: number; value?: unknown; error?: string } | { kind: 'pong' };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: RecordAnswer) => scope.postMessage(m);
const reading = new Map<number, AbortController>();
scope.onmessage = (e: MessageEvent<RecordAsk>) => {
  const m = e.data;
  if (m.kind === 'ping') post({ kind: 'pong' });
  else if (m.kind === 'cancel') {
    reading.get(m.seq)?.abort();
    reading.delete(m.seq);
  } else {
    const stop = new AbortController();
    reading.set(m.seq, stop);
    readRecords(m.ask, stop.signal).then(
      (value) => reading.delete(m.seq) && post({ kind: 'answer', seq: m.seq, value }),
      (err: unknown) => reading.delete(m.seq) && post({ kind: 'answer', seq: m.seq, error: err instanceof Error ? err.message : String(err) }),
    );
  }
};
