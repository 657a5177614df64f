// Loading the todo and tag lists, and catching up after the page lost events: after a
// reconnection the lists and the open views are read again, and the running tasks get the
// start times of their records, so nothing shows a run that has ended or an elapsed time
// counted from the page's own reload.
import { api, read } from './api';
import { store } from './store';
import type { ExecutionRecord, RecentCompletedTodo, RunningTask, Tag, Todo } from './types';
import { parseLogs } from './events';
import { errorText } from './hooks';
import { endOf, HEARTBEAT_MS, type UnheardEnd, type WatchState } from './endWatch';

// Both requests go out at once; the todos are stored first, then the tags. A failure of the
// todos is shown as a load error (with a retry) while the page has no list yet.
export async function loadLists(first?: Promise<Response>[]): Promise<void> {
  const [todos, tags] = await Promise.allSettled(first ? [read<Todo[]>(first[0]), read<Tag[]>(first[1])] : [api.getTodos(), api.getTags()]);
  if (todos.status === 'fulfilled') {
    store.dispatch({ type: 'SET_TODOS', todos: todos.value });
    if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
    store.dispatch({ type: 'SET_LOAD_ERROR', error: null });
  } else if (store.get().loading || store.get().loadError !== null) {
    store.dispatch({ type: 'SET_LOAD_ERROR', error: errorText(todos.reason) });
  }
  if (store.get().loading) store.dispatch({ type: 'SET_LOADING', loading: false });
}

// The start time of each running task, from its execution record.
async function fetchStartTimes(taskIds: string[]): Promise<void> {
  const tasks = taskIds.map((id) => store.get().runningTasks[id]).filter((t) => t !== undefined);
  const todoIds = [...new Set(tasks.map((t) => t.todoId))];
  await Promise.all(
    todoIds.map(async (todoId) => {
      try {
        const page = await api.getExecutionRecords(todoId, 1, 5);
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

let dropped = false;
// The tasks running when the stream was lost: any of them missing from the next Sync ended
// while the page could not hear of it.
let runningAtDrop: RunningTask[] = [];

// When the stream last opened: a stream opened anew after a drop may be dropped again before
// any output comes (a reader that cannot keep up), so the page checks the server meanwhile.
let openedAt = 0;

export function onConnection(open: boolean): void {
  if (open) openedAt = Date.now();
  if (!open && !dropped) {
    dropped = true;
    runningAtDrop = Object.values(store.get().runningTasks).filter((t) => t.status === 'running');
  }
  store.dispatch({ type: 'SET_CONNECTED', connected: open });
}

// A Sync frame was applied: the stream is (re)connected.
export function onSync(taskIds: string[]): void {
  void fetchStartTimes(taskIds);
  const ended = runningAtDrop.filter((t) => !taskIds.includes(t.taskId));
  runningAtDrop = [];
  for (const t of ended) void finishFromRecord(t);
  // The first Sync comes while the first load is under way; one after a drop may follow runs
  // that ended unheard, and views that failed while the server was away.
  if (dropped || store.get().loadError !== null) {
    dropped = false;
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  }
}

// A Finished event was applied. The server may hold another status than the event tells (a
// stopped run's todo is cancelled, not failed): the list is read again.
export function onFinished(_taskId: string, success: boolean): void {
  if (!success) void loadLists();
}

const finishing = new Set<string>();
const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The task's record, read again while it still says "running" (written last at a run's end).
async function recordOf(task: RunningTask, id?: number): Promise<ExecutionRecord | undefined> {
  let record: ExecutionRecord | undefined;
  for (let attempt = 0; attempt < 10; attempt++) {
    try {
      if (id !== undefined) record = await api.getExecutionRecord(id);
      else record = (await api.getExecutionRecords(task.todoId, 1, 5)).records.find((r) => r.task_id === task.taskId);
    } catch {
      return undefined;
    }
    if (!record || record.status !== 'running') return record;
    await pause(300);
  }
  return record;
}

// A task that ended unheard: it stays in the panel (put back if a Sync took it away) and is
// finished as a Finished event would have done: first its status and result (from the light
// list), then the record's whole log; the lists and open views are read again.
// `sure`: the end is known (a Sync without the task); otherwise (the todo merely left the
// server's running list, which a change of its status also does) a record still running keeps
// the task as it is. `found`: how it ended, looked up already. Resolves to whether the run was
// found ended.
export async function finishFromRecord(task: RunningTask, sure = true, found?: { end?: RecentCompletedTodo }): Promise<boolean> {
  if (finishing.has(task.taskId)) return false;
  finishing.add(task.taskId);
  const present = () => {
    // a Sync that came meanwhile (the stream was opened anew) may have taken it away again
    if (!store.get().runningTasks[task.taskId]) store.dispatch({ type: 'ADD_RUNNING_TASK', task });
  };
  const finish = (success: boolean, result: string | null) => {
    present();
    if (store.get().runningTasks[task.taskId]?.status !== 'running') return;
    store.dispatch({ type: 'FINISH_TASK', taskId: task.taskId, success, result });
    performance.mark('zub:finished-from-record');
  };
  let ended = false;
  try {
    present();
    const end = found ? found.end : await endOf(task, { recentCompleted: api.recentCompleted, now: Date.now, sleep: pause });
    if (end) {
      finish(end.execution_status === 'success', end.result ?? null);
      ended = true;
      void loadLists();
    }
    const record = await recordOf(task, end?.record_id);
    performance.mark('zub:record-read');
    if (record && record.status !== 'running') {
      finish(record.status === 'success', record.result ?? null);
      ended = true;
      if (store.get().runningTasks[task.taskId]) store.dispatch({ type: 'SET_TASK_LOGS', taskId: task.taskId, logs: parseLogs(record.logs) });
    }
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  } finally {
    finishing.delete(task.taskId);
    if (ended || sure) setTimeout(() => store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: task.taskId }), ended ? 3000 : 0);
  }
  return ended;
}

// A run whose end was heard ahead of its output (the page was behind): the whole log is read
// from its record, as long as the panel still shows the run.
export async function logFromRecord(taskId: string): Promise<void> {
  const task = store.get().runningTasks[taskId];
  if (!task) return;
  const record = await recordOf(task);
  if (record && store.get().runningTasks[taskId]) store.dispatch({ type: 'SET_TASK_LOGS', taskId, logs: parseLogs(record.logs) });
}

// Runs that ended while the page could not hear of it are looked for off the main thread
// (endWatch.ts); each one found is finished from the server's records, and the stream is opened
// anew (what the old one still held is past).
export function watchForUnheardEnds(lastOutput: () => number, restart: () => void): () => void {
  const worker = new Worker(new URL('./endWatch.worker.ts', import.meta.url), { type: 'module' });
  worker.onmessage = (e: MessageEvent<UnheardEnd>) => {
    const task = store.get().runningTasks[e.data.taskId];
    // its Finished came meanwhile
    if (task?.status !== 'running') return;
    // marked for the browser tests, which report how the page learnt of the end
    performance.mark('zub:end-seen', { startTime: e.data.seenAt - performance.timeOrigin });
    performance.mark('zub:end-unheard');
    restart();
    void finishFromRecord(task, false, { end: e.data.end });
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
