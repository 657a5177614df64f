// Keeping the page in step with the server beyond single events: the connection's state (the
// bar once the stream has stayed away a moment), the catch-up after a reconnection (the lists
// and the open views read again, the running tasks given the start times of their records, and
// the runs that ended meanwhile finished), and the watch for runs that ended unheard. Every end
// found goes to the one owner of runs' ends (runEnds.ts).
import { store } from './store';
import { loadLists } from './lists';
import { recordReader } from './recordReader';
import { endRun, type RunEnd } from './runEnds';
import { HEARTBEAT_MS, type UnheardEnd, type WatchState } from './endWatch';
import type { FinishedEvent } from './events';
import type { RunningTask } from './types';

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The start time of each running task, from its execution record.
async function fetchStartTimes(taskIds: string[]): Promise<void> {
  const tasks = taskIds.map((id) => store.get().runningTasks[id]).filter((t) => t !== undefined);
  const todoIds = [...new Set(tasks.map((t) => t.todoId))];
  await Promise.all(
    todoIds.map(async (todoId) => {
      try {
        const page = await recordReader.page(todoId, 1, 5);
        for (const r of page.records) {
          const start = r.task_id ? Date.parse(r.started_at) : NaN;
          if (r.task_id && !Number.isNaN(start)) store.dispatch({ type: 'SET_TASK_STARTED', taskId: r.task_id, startedAt: start });
        }
      } catch {
        // the panel keeps counting from the page's own clock
      }
    }),
  );
}

// How a run ended, from its record (read without its log), which is written last at a run's
// end: asked again while it still says running. Undefined when it still does after a few
// looks, or cannot be read.
export async function recordEnd(task: Pick<RunningTask, 'taskId' | 'todoId'>): Promise<RunEnd | undefined> {
  for (let attempt = 0; attempt < 10; attempt++) {
    let status: string | undefined;
    let result: string | null = null;
    try {
      const record = (await recordReader.page(task.todoId, 1, 5)).records.find((r) => r.task_id === task.taskId);
      status = record?.status;
      result = record?.result ?? null;
    } catch {
      return undefined;
    }
    if (status === undefined) return undefined;
    if (status !== 'running') return { success: status === 'success', result };
    await pause(300);
  }
  return undefined;
}

let dropped = false;
// The tasks running when the stream was lost: any of them missing from the next Sync ended
// while the page could not hear of it.
let runningAtDrop: RunningTask[] = [];

// When the stream last opened: the watch looks more often for a while after.
let openedAt = 0;

// The bar shows once the stream has stayed away this long: the page opens it again at once
// when the server cuts off a reader that fell behind, and a moment's gap is no news.
const OFFLINE_AFTER_MS = 1000;
let offline: ReturnType<typeof setTimeout> | null = null;

export function onConnection(open: boolean): void {
  if (open) {
    openedAt = Date.now();
    if (offline) clearTimeout(offline);
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: true });
    return;
  }
  if (!dropped) {
    dropped = true;
    runningAtDrop = Object.values(store.get().runningTasks).filter((t) => t.status === 'running');
  }
  offline ??= setTimeout(() => {
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: false });
  }, OFFLINE_AFTER_MS);
}

// A Sync frame was applied: the stream is (re)connected.
export function onSync(taskIds: string[]): void {
  void fetchStartTimes(taskIds);
  const ended = runningAtDrop.filter((t) => !taskIds.includes(t.taskId));
  runningAtDrop = [];
  for (const t of ended) void recordEnd(t).then((end) => endRun(t, end, 'sync'));
  // The first Sync comes while the first load is under way; one after a drop may follow runs
  // that ended unheard, and views that failed while the server was away.
  if (dropped || store.get().loadError !== null) {
    dropped = false;
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  }
}

// A followed run's Finished event.
export function onEnded(ev: FinishedEvent): void {
  const task = store.get().runningTasks[ev.task_id];
  if (task) endRun(task, { success: ev.success, result: ev.result ?? null }, 'stream');
}

// Runs that ended while the page could not hear of it are looked for off the main thread
// (endWatch.ts); each one found is finished with how it ended, or from its record when the
// watch could not tell.
export function watchForUnheardEnds(lastOutput: () => number): () => void {
  const worker = new Worker(new URL('./endWatch.worker.ts', import.meta.url), { type: 'module' });
  worker.onmessage = (e: MessageEvent<UnheardEnd>) => {
    const task = store.get().runningTasks[e.data.taskId];
    // its Finished came meanwhile
    if (task?.status !== 'running') return;
    // marked for the browser tests, which report how the page learnt of the end
    performance.mark('zub:end-seen', { startTime: e.data.seenAt - performance.timeOrigin });
    const end = e.data.end;
    if (end) endRun(task, { success: end.execution_status === 'success', result: end.result ?? null }, 'watch');
    else void recordEnd(task).then((found) => found && endRun(task, found, 'watch'));
  };
  const running = () => Object.values(store.get().runningTasks).filter((t) => t.status === 'running');
  const ids = () =>
    running()
      .map((t) => t.taskId)
      .join();
  // the running tasks the watch was told of last
  let told = '';
  const tell = () => {
    const tasks = running().map((t) => ({ taskId: t.taskId, todoId: t.todoId, startedAt: t.startedAt }));
    told = tasks.map((t) => t.taskId).join();
    const state: WatchState = { tasks, lastOutput: lastOutput(), openedAt };
    worker.postMessage(state);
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
  };
}
