// The reads of execution records (records.ts), off the page's main thread: the page sends
// numbered reads, the worker answers each with its value or its error's message.
/// <reference lib="webworker" />
import { readRecords, type RecordRead } from './records';

export type RecordAsk = { seq: number; ask: RecordRead };
export type RecordAnswer = { seq: number; value?: unknown; error?: string };

const scope = self as unknown as DedicatedWorkerGlobalScope;
scope.onmessage = (e: MessageEvent<RecordAsk>) => {
  const { seq, ask } = e.data;
  readRecords(ask).then(
    (value) => scope.postMessage({ seq, value } satisfies RecordAnswer),
    (err: unknown) => scope.postMessage({ seq, error: err instanceof Error ? err.message : String(err) } satisfies RecordAnswer),
  );
};
