// The one owner of a run's end in the page. The page learns of an end in one of four ways: the
// stream's Finished event, the end watch (a run that ended on the server while the page still
// showed it running), the catch-up after the stream came back (a run missing from the new
// Sync), or a page of the todo's records that says it ended (records). Whichever comes first is
// applied, by one store action, to every place that shows the run at once: the task in the
// execution panel, its todo's row and heading, the todo's loaded records, and the results board
// (which shows the ends the store keeps until it is read again). What comes after it for the
// same run changes nothing, and a page of records read before the end does not show the run
// going again.
//
// Every ended run's result is shown: the ended task becomes the panel's active tab unless the
// tab shown is itself an ended run's (one stopped from this page holds it against none), and
// when that one leaves, a waiting one takes its place.
// A task leaves the panel LEAVE_MS after its end once shown for SHOWN_MS, and MOST_MS after its
// end at the latest.
import { store } from './store';
import { loadLists } from './lists';
import type { RecordPage, RunLog } from './records';
import type { RunningTask } from './types';

export type EndPath = 'stream' | 'watch' | 'sync' | 'records';

export interface RunEnd {
  success: boolean;
  result: string | null;
}

export const LEAVE_MS = 3000;
const SHOWN_MS = 1000;
const MOST_MS = 5000;

// tasks whose leaving the panel is timed already
const leaving = new Set<string>();
// when each ended task was first the active tab since its end
const shownSince = new Map<string, number>();
// tasks stopped from this page: their end is the person's own doing, and holds the panel
// against no other run's end
const stoppedHere = new Set<string>();

export function noteStopped(taskId: string | null | undefined): void {
  if (taskId) stoppedHere.add(taskId);
}
let watching = false;

function noteShown(): void {
  const s = store.get();
  const id = s.activeTaskId;
  if (id !== null && s.runningTasks[id]?.status === 'finished' && !shownSince.has(id)) shownSince.set(id, Date.now());
}

function remove(taskId: string): void {
  const wasActive = store.get().activeTaskId === taskId;
  leaving.delete(taskId);
  shownSince.delete(taskId);
  stoppedHere.delete(taskId);
  store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId });
  if (!wasActive) return;
  const waiting = Object.values(store.get().runningTasks).find((t) => t.status === 'finished' && !shownSince.has(t.taskId));
  if (waiting) {
    store.dispatch({ type: 'SET_ACTIVE_TASK', taskId: waiting.taskId });
    noteShown();
  }
}

function leaveLater(taskId: string, endedAt: number): void {
  const check = () => {
    if (!leaving.has(taskId)) return;
    const now = Date.now();
    const shown = shownSince.get(taskId);
    const due = Math.min(endedAt + MOST_MS, Math.max(endedAt + LEAVE_MS, shown === undefined ? Infinity : shown + SHOWN_MS));
    // not shown yet: looked at again soon, it may be meanwhile
    if (now < due) setTimeout(check, Math.min(due - now, 250));
    else remove(taskId);
  };
  setTimeout(check, LEAVE_MS);
}

// `end` undefined: the run has ended, how is not known; it leaves the panel at once and the
// lists say how it stands. An end from the run's record (every path but the stream's) comes
// with the end of its log. A run shown ended already takes a later end only as a correction.
export function endRun(task: RunningTask, end: RunEnd | undefined, path: EndPath, log?: RunLog): void {
  const shown = store.get().runningTasks[task.taskId];
  // a run the page does not follow changes nothing (the catch-up's runs were followed when the
  // stream was lost, and a Sync may have taken them away since)
  if (!shown && path !== 'sync') return;
  const fromRecord = path !== 'stream';
  const ended = (e: RunEnd) => ({ type: 'RUN_ENDED' as const, taskId: task.taskId, todoId: task.todoId, ...e, fromRecord, ...log });
  if (shown?.status === 'finished') {
    if (end) store.dispatch(ended(end));
    // the run's own end on the server: its todo holds its status now (a record is written
    // before its run has ended when the run is stopped, and its todo after)
    if (end && path === 'stream') void loadLists();
    return;
  }
  if (!watching) {
    watching = true;
    store.subscribe(noteShown);
  }
  if (end) {
    if (!shown) store.dispatch({ type: 'ADD_RUNNING_TASK', task });
    store.dispatch(ended(end));
    const s = store.get();
    const active = s.activeTaskId === null ? undefined : s.runningTasks[s.activeTaskId];
    if (!active || active.status === 'running' || stoppedHere.has(active.taskId)) store.dispatch({ type: 'SET_ACTIVE_TASK', taskId: task.taskId });
    noteShown();
    // marked for the browser tests, which report how the page learnt of the end
    performance.mark(`zub:end-${path}`, { detail: { todoId: task.todoId, taskId: task.taskId } });
  }
  if (!leaving.has(task.taskId)) {
    leaving.add(task.taskId);
    if (end) leaveLater(task.taskId, Date.now());
    else {
      performance.mark(`zub:end-unknown-${path}`, { detail: { todoId: task.todoId, taskId: task.taskId } });
      setTimeout(() => remove(task.taskId), 0);
    }
  }
  // The server may hold another status than the end tells (a stopped run's todo is cancelled,
  // not failed), and an end not heard from the stream may come with other changes unheard.
  if (path !== 'stream' || !end?.success) void loadLists();
}

// A page of a todo's records, read from the server, put where the page shows them. A record
// that tells the end of a run the page still shows running ends that run first (with the end
// of its log, which the page's read brought for the runs it was asked about), so the list never
// shows an end before the other places do.
export function showRecords(todoId: number, page: RecordPage): void {
  const tasks = store.get().runningTasks;
  for (const r of page.records) {
    const task = r.task_id ? tasks[r.task_id] : undefined;
    if (task?.status === 'running' && r.status !== 'running')
      endRun(task, { success: r.status === 'success', result: r.result ?? null }, 'records', page.logs?.[task.taskId]);
  }
  store.dispatch({ type: 'SET_EXECUTION_RECORDS', todoId, records: page.records });
}

// The runs of a todo the page shows running: a page of its records read now brings the end of
// their logs when it says they ended.
export function runningOf(todoId: number): string[] {
  return Object.values(store.get().runningTasks).flatMap((t) => (t.todoId === todoId && t.status === 'running' ? [t.taskId] : []));
}
