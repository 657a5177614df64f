// The watch for runs that ended unheard (endWatch.ts), off the page's main thread: the page
// sends how it stands (WatchState) and asks for the ends of runs it found ended otherwise
// (`read`, numbered); the worker sends back each end it finds (UnheardEnd) and the answer to
// each ask. A run whose record has told its end is named on the port the page gives ("ends"),
// where the event stream's worker hears it.
/// <reference lib="webworker" />
import { api } from './api';
import { EndWatch, POLL_MS, type WatchAnswer, type WatchAsk } from './endWatch';
import { readRun, recordEnd, runningRecords } from './records';

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: WatchAnswer) => scope.postMessage(m);
let ending: MessagePort | null = null;
const watch = new EndWatch({
  runningTodos: api.getRunningTodos,
  runningRecords: () => runningRecords(),
  recordEnd,
  readRun,
  report: (end) => post({ kind: 'end', end }),
  ending: (taskId) => ending?.postMessage(taskId),
  now: Date.now,
});
scope.onmessage = (e: MessageEvent<WatchAsk>) => {
  const m = e.data;
  if (m.kind === 'state') watch.update(m.state);
  else if (m.kind === 'ends') ending = m.port;
  else
    watch.read(m.run, true).then(
      (found) => post({ kind: 'read', seq: m.seq, found }),
      (err: unknown) => post({ kind: 'read', seq: m.seq, error: err instanceof Error ? err.message : String(err) }),
    );
};
setInterval(() => void watch.tick(), POLL_MS);
