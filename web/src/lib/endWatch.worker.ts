// The watch for runs that ended unheard (endWatch.ts), off the page's main thread: the page
// sends how it stands (WatchState), the worker sends back each end it finds (UnheardEnd).
/// <reference lib="webworker" />
import { api } from './api';
import { EndWatch, POLL_MS, type UnheardEnd, type WatchState } from './endWatch';
import { readRun, recordStatus } from './records';

const scope = self as unknown as DedicatedWorkerGlobalScope;
const watch = new EndWatch({
  runningTodos: api.getRunningTodos,
  runningRecords: api.getRunningRecords,
  recordStatus,
  readRun,
  report: (e: UnheardEnd) => scope.postMessage(e),
  now: Date.now,
});
scope.onmessage = (e: MessageEvent<WatchState>) => watch.update(e.data);
setInterval(() => void watch.tick(), POLL_MS);
