// The page's way to execution records: each read (records.ts) is done in a worker of its own,
// so no answer, and no log (a card's opened log is a whole run's), is read on the page's main
// thread; the page gets records without their logs, and a log as entries when one is opened. A
// read given a signal is cancelled when it aborts (it then fails with an AbortError): a page of
// records the page has left is not read on. Where workers are missing (the unit tests) the
// reads run here.
import { ApiError } from './api';
import { readRecords, type RecordPage, type RecordRead } from './records';
import type { RecordAnswer, RecordAsk } from './records.worker';
import type { ExecutionRecord, ParsedLogEntry } from './types';

let worker: Worker | null = null;
let seq = 0;
const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();

type Read = Exclude<RecordRead, { kind: 'cancel' }>;

function ask<T>(read: Read, signal?: AbortSignal): Promise<T> {
  if (signal?.aborted) return Promise.reject(new DOMException('the read was cancelled', 'AbortError'));
  if (typeof Worker !== 'function') return readRecords(read, signal) as Promise<T>;
  if (!worker) {
    worker = new Worker(new URL('./records.worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<RecordAnswer>) => {
      const w = waiting.get(e.data.seq);
      if (!w) return;
      waiting.delete(e.data.seq);
      if (e.data.error !== undefined) w.reject(new ApiError(e.data.error));
      else w.resolve(e.data.value);
    };
  }
  const n = ++seq;
  return new Promise<T>((resolve, reject) => {
    waiting.set(n, { resolve: resolve as (v: unknown) => void, reject });
    worker!.postMessage({ seq: n, ask: read } satisfies RecordAsk);
    signal?.addEventListener('abort', () => {
      if (!waiting.delete(n)) return;
      worker!.postMessage({ seq: 0, ask: { kind: 'cancel', seq: n } } satisfies RecordAsk);
      reject(new DOMException('the read was cancelled', 'AbortError'));
    });
  });
}

export const recordReader = {
  page: (todoId: number, page: number, limit: number, withSessions = false, logsOf?: string[], signal?: AbortSignal) =>
    ask<RecordPage>({ kind: 'page', todoId, page, limit, withSessions, logsOf }, signal),
  log: (id: number) => ask<ParsedLogEntry[]>({ kind: 'log', id }),
  running: () => ask<ExecutionRecord[]>({ kind: 'running' }),
};
