// The page's way to execution records: each read (records.ts) is done in a worker of its own,
// so no answer, and no log (a card's opened log is a whole run's), is read on the page's main
// thread; the page gets records without their logs, and a log as entries when one is opened. A
// read given a signal is cancelled when it aborts (it then fails with an AbortError): a page of
// records the page has left is not read on. A worker that fails (helper.ts) fails the reads that
// wait for it, and the next read makes a new one; a read whose worker did not start at all (its
// script could not be fetched) is tried once more on a new one. Where workers are missing (the
// unit tests) the reads run here.
import { ApiError, UNREACHABLE } from './api';
import { Helper } from './helper';
import { readRecords, type RecordPage, type RecordRead, type RunOf, type RunRecord } from './records';
import type { RecordAnswer, RecordAsk } from './records.worker';
import type { ExecutionRecord, ParsedLogEntry } from './types';

interface Waiting {
  read: RecordRead;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  // how many workers it was sent to
  tries: number;
}

let seq = 0;
const waiting = new Map<number, Waiting>();
// a worker that has answered at least once: its failure is not a script that could not load
let answered = false;

const helper = new Helper<RecordAsk, Exclude<RecordAnswer, { kind: 'pong' }>>(
  () => {
    answered = false;
    return new Worker(new URL('./records.worker.ts', import.meta.url), { type: 'module' });
  },
  (a) => {
    answered = true;
    const w = waiting.get(a.seq);
    if (!w) return;
    waiting.delete(a.seq);
    helper.waiting(waiting.size > 0);
    if (a.error !== undefined) w.reject(new ApiError(a.error));
    else w.resolve(a.value);
  },
  () => {
    const again = !answered;
    const asks = [...waiting];
    waiting.clear();
    helper.waiting(false);
    for (const [n, w] of asks) {
      if (again && w.tries < 2) send(n, w);
      else w.reject(new ApiError(UNREACHABLE));
    }
  },
);

function send(n: number, w: Waiting): void {
  w.tries++;
  waiting.set(n, w);
  helper.waiting(true);
  helper.post({ kind: 'read', seq: n, ask: w.read });
}

function ask<T>(read: RecordRead, signal?: AbortSignal): Promise<T> {
  if (signal?.aborted) return Promise.reject(new DOMException('the read was cancelled', 'AbortError'));
  if (typeof Worker !== 'function') return readRecords(read, signal) as Promise<T>;
  const n = ++seq;
  return new Promise<T>((resolve, reject) => {
    send(n, { read, resolve: resolve as (v: unknown) => void, reject, tries: 0 });
    signal?.addEventListener('abort', () => {
      if (!waiting.delete(n)) return;
      helper.waiting(waiting.size > 0);
      helper.post({ kind: 'cancel', seq: n });
      reject(new DOMException('the read was cancelled', 'AbortError'));
    });
  });
}

export const recordReader = {
  page: (todoId: number, page: number, limit: number, withSessions = false, logsOf?: string[], signal?: AbortSignal) =>
    ask<RecordPage>({ kind: 'page', todoId, page, limit, withSessions, logsOf }, signal),
  log: (id: number) => ask<ParsedLogEntry[]>({ kind: 'log', id }),
  running: () => ask<ExecutionRecord[]>({ kind: 'running' }),
  // how a run stands by its record (records.ts readRun)
  run: (run: RunOf, withLog: boolean) => ask<RunRecord | null>({ kind: 'run', run, withLog }),
};
