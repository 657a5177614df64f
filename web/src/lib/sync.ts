// Keeping the page in step with the server beyond single events: the connection's state (the
// bar once the stream has stayed away a moment), the catch-up after a reconnection (the lists
// and the open views read again, the running tasks given the start times of their records, and
// the runs that ended meanwhile finished), and the watch for runs that ended unheard. Every end
// found goes to the one owner of runs' ends (runEnds.ts).
import { store } from './store';
import { loadLists } from './lists';
import { recordReader } from './recordReader';
import { endRun, type RunEnd } from './runEnds';
import { HEARTBEAT_MS, type WatchAnswer, type WatchAsk, type WatchState } from './endWatch';
import { readRun as readRecord, type RunLog, type RunOf, type RunRecord } from './records';
import type { FinishedEvent } from './events';
import type { RunningTask } from './types';

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The start time and the record of each running task, from its execution record.
async function fetchStartTimes(taskIds: string[]): Promise<void> {
  const tasks = taskIds.map((id) => store.get().runningTasks[id]).filter((t) => t !== undefined);
  const todoIds = [...new Set(tasks.map((t) => t.todoId))];
  await Promise.all(
    todoIds.map(async (todoId) => {
      try {
        const page = await recordReader.page(todoId, 1, 5);
        for (const r of page.records) {
          if (!r.task_id || !taskIds.includes(r.task_id)) continue;
          store.dispatch({ type: 'NOTE_RECORD', taskId: r.task_id, recordId: r.id });
          const start = Date.parse(r.started_at);
          if (!Number.isNaN(start)) store.dispatch({ type: 'SET_TASK_STARTED', taskId: r.task_id, startedAt: start });
        }
      } catch {
        // the panel keeps counting from the page's own clock
      }
    }),
  );
}

// The end watch's worker (endWatch.ts), the page's one reader of runs' ends from their records,
// and the page's asks waiting for its answers.
let watcher: Worker | null = null;
let asked = 0;
const answers = new Map<number, (a: Extract<WatchAnswer, { kind: 'read' }>) => void>();

// How a run stands by its record, read by the end watch (a read of it going on already is
// shared). Where workers are missing (the unit tests) the read runs here.
function readRun(run: RunOf): Promise<RunRecord | null> {
  if (!watcher) return readRecord(run);
  const seq = ++asked;
  const w = watcher;
  return new Promise((resolve, reject) => {
    answers.set(seq, (a) => (a.error === undefined ? resolve(a.found ?? null) : reject(new Error(a.error))));
    w.postMessage({ kind: 'read', seq, run } satisfies WatchAsk);
  });
}

// How a run ended, from its record, which is written last at a run's end: asked again while it
// still says running. Undefined when it still does after a few looks, or cannot be read; null
// when the run has no record.
export async function recordEnd(task: Pick<RunningTask, 'taskId' | 'todoId' | 'recordId'>): Promise<{ end: RunEnd; log: RunLog } | null | undefined> {
  for (let attempt = 0; attempt < 10; attempt++) {
    let found: RunRecord | null;
    try {
      found = await readRun({ taskId: task.taskId, todoId: task.todoId, recordId: task.recordId });
    } catch {
      return undefined;
    }
    if (found === null) return null;
    if (!found.running) return { end: { success: found.success, result: found.result }, log: { logs: found.logs, logCount: found.logCount } };
    await pause(300);
  }
  return undefined;
}

let dropped = false;

// When the stream last opened: the watch looks more often for a while after.
let openedAt = 0;

// The bar shows once the stream has stayed away this long: the page opens it again at once
// when the server cuts off a reader that fell behind, and a moment's gap is no news.
const OFFLINE_AFTER_MS = 1000;
let offline: ReturnType<typeof setTimeout> | null = null;

// `skipped`: the stream was closed by the page, being behind a run that has ended, and opened
// again at once: only output was lost, which the next Sync brings.
export function onConnection(open: boolean, skipped = false): void {
  if (open) {
    openedAt = Date.now();
    if (offline) clearTimeout(offline);
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: true });
    return;
  }
  if (!skipped) dropped = true;
  // what the runs print meanwhile does not reach the page: their panel says so until the next Sync
  store.dispatch({ type: 'STREAM_LOST' });
  offline ??= setTimeout(() => {
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: false });
  }, OFFLINE_AFTER_MS);
}

// A Sync frame was applied: the stream is (re)connected.
export function onSync(taskIds: string[]): void {
  void fetchStartTimes(taskIds);
  // the runs the page showed running that the server no longer runs (kept, behind, by the Sync);
  // one whose record does not tell its end yet, or could not be read, is left to the end watch,
  // which looks on while the page shows it running and reports its end; one without a record
  // leaves at once
  const ended = Object.values(store.get().runningTasks).filter((t) => t.status === 'running' && !taskIds.includes(t.taskId));
  for (const t of ended) void recordEnd(t).then((found) => found !== undefined && endRun(t, found?.end, 'sync', found?.log));
  // The first Sync comes while the first load is under way; one after a drop may follow runs
  // that ended unheard, and views that failed while the server was away.
  if (dropped || store.get().loadError !== null) {
    dropped = false;
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  }
}

// Tells the event stream of each run whose end the page shows: what the stream still brings
// of its output is past (an end learnt from the record came with the end of its log), and a
// stream that is behind need not spend the page's time on it. Returns the unsubscribe.
export function dropOutputOfEnded(stream: { ended(taskId: string): void }): () => void {
  let told = new Set<string>();
  return store.subscribe(() => {
    const now = new Set<string>();
    for (const t of Object.values(store.get().runningTasks)) {
      if (t.status !== 'finished') continue;
      now.add(t.taskId);
      if (!told.has(t.taskId)) stream.ended(t.taskId);
    }
    told = now;
  });
}

// Reads the record of each ended run whose log may lack entries (its end came without its
// record's log, and the log began with a Sync or missed a stretch of the stream), once, and
// shows the end of the record's log and its count. Returns the unsubscribe.
export function completeLogsOfEnded(): () => void {
  const asked = new Set<string>();
  return store.subscribe(() => {
    const tasks = store.get().runningTasks;
    for (const id of asked) if (!tasks[id]) asked.delete(id);
    for (const t of Object.values(tasks)) {
      if (t.status !== 'finished' || !t.behind || asked.has(t.taskId)) continue;
      asked.add(t.taskId);
      void recordEnd(t).then((found) => found && store.dispatch({ type: 'RECORD_LOG', taskId: t.taskId, logs: found.log.logs, logCount: found.log.logCount }));
    }
  });
}

// A followed run's Finished event. A run whose log shown lacks entries (the stream was lost
// meanwhile, or the page joined it by a Sync) shows its end with the end of its record's log:
// the end waits for that read (one small read), so its panel never shows a log cut mid-way; a
// read that fails leaves the end to show without it, until the record's log is read.
// A Finished of a run whose end the page has shown and let go: the server has stored the run's
// whole end, its todo's status included (a stopped run's record tells its end before its agent
// has gone, and its todo takes it after), so the lists are read again.
export function onEnded(ev: FinishedEvent): void {
  const task = store.get().runningTasks[ev.task_id];
  if (!task) {
    if (store.get().ends[ev.task_id]) void loadLists();
    return;
  }
  const end = { success: ev.success, result: ev.result ?? null };
  if (task.status === 'running' && (task.behind || task.fromSync)) {
    void recordEnd(task).then((found) => endRun(task, end, 'stream', found?.log));
    return;
  }
  endRun(task, end, 'stream');
}

// Runs that ended while the page could not hear of it are looked for off the main thread
// (endWatch.ts); each one found is finished with how it ended and the end of its log.
// `ends`: where the watch names each run whose record has told its end, before it reads its log
// (the event stream's, see EventClient.endsFrom).
export function watchForUnheardEnds(lastOutput: () => number, ends?: MessagePort): () => void {
  const worker = new Worker(new URL('./endWatch.worker.ts', import.meta.url), { type: 'module' });
  watcher = worker;
  if (ends) worker.postMessage({ kind: 'ends', port: ends } satisfies WatchAsk, [ends]);
  worker.onmessage = (e: MessageEvent<WatchAnswer>) => {
    const m = e.data;
    if (m.kind === 'read') {
      answers.get(m.seq)?.(m);
      answers.delete(m.seq);
      return;
    }
    const task = store.get().runningTasks[m.end.taskId];
    // its Finished came meanwhile
    if (task?.status !== 'running') return;
    // marked for the browser tests, which report how the page learnt of the end
    performance.mark('zub:end-seen', { startTime: m.end.seenAt - performance.timeOrigin });
    const { success, result, logs, logCount } = m.end.end;
    endRun(task, { success, result }, 'watch', { logs, logCount });
  };
  const running = () => Object.values(store.get().runningTasks).filter((t) => t.status === 'running');
  // The stream counts as away from a drop until the Sync of its next connection: the ends the
  // watch finds once the server is back are left to the catch-up that Sync starts, which shows
  // them with the lists read again, also in the moment between the opening and the Sync.
  const away = () => !store.get().connected || dropped;
  const ids = () =>
    running()
      .map((t) => `${t.taskId}:${t.recordId ?? ''}`)
      .join() + (away() ? ' away' : '');
  // the running tasks the watch was told of last
  let told = '';
  const tell = () => {
    const tasks = running().map((t) => ({ taskId: t.taskId, todoId: t.todoId, recordId: t.recordId }));
    const gone = away();
    told = tasks.map((t) => `${t.taskId}:${t.recordId ?? ''}`).join() + (gone ? ' away' : '');
    const state: WatchState = { tasks, lastOutput: lastOutput(), openedAt, away: gone };
    worker.postMessage({ kind: 'state', state } satisfies WatchAsk);
  };
  // at once when the running tasks change, and every HEARTBEAT_MS while some run (a page late to
  // say so is busy)
  const unsubscribe = store.subscribe(() => ids() !== told && tell());
  const beat = setInterval(() => told !== '' && tell(), HEARTBEAT_MS);
  tell();
  return () => {
    unsubscribe();
    clearInterval(beat);
    worker.terminate();
    watcher = null;
  };
}
