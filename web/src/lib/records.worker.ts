// The reads of execution records (records.ts), off the page's main thread: the page sends
// numbered reads, the worker answers each with its value or its error's message. A read the
// page no longer wants is cancelled by its number: its answer is not read on (the server stops
// sending it), and no answer comes.
/// <reference lib="webworker" />
import { readRecords, type RecordRead } from './records';

export type RecordAsk = { seq: number; ask: RecordRead };
export type RecordAnswer = { seq: number; value?: unknown; error?: string };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const reading = new Map<number, AbortController>();
scope.onmessage = (e: MessageEvent<RecordAsk>) => {
  const { seq, ask } = e.data;
  if (ask.kind === 'cancel') {
    reading.get(ask.seq)?.abort();
    reading.delete(ask.seq);
    return;
  }
  const stop = new AbortController();
  reading.set(seq, stop);
  readRecords(ask, stop.signal).then(
    (value) => reading.delete(seq) && scope.postMessage({ seq, value } satisfies RecordAnswer),
    (err: unknown) => reading.delete(seq) && scope.postMessage({ seq, error: err instanceof Error ? err.message : String(err) } satisfies RecordAnswer),
  );
};
