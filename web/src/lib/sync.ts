// Loading the todo and tag lists, and catching up after the page lost events: after a
// reconnection the lists and the open views are read again, and the running tasks get the
// start times of their records, so nothing shows a run that has ended or an elapsed time
// counted from the page's own reload.
import { api, read } from './api';
import { store } from './store';
import type { ExecutionRecord, RecentCompletedTodo, RunningTask, Tag, Todo } from './types';
import { parseLogs } from './events';
import { errorText } from './hooks';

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
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

// How a run ended, from the light list of recently finished todos (the record itself carries
// the whole log, megabytes after a chatty run). A todo whose record is not final yet is asked
// again; undefined when it is not listed (a stopped run's todo is cancelled, not listed).
async function endOf(task: RunningTask): Promise<RecentCompletedTodo | undefined> {
  const hours = Math.max(1, Math.ceil((Date.now() - task.startedAt) / 3_600_000) + 1);
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      const list = await api.recentCompleted(hours);
      const item = list.find((x) => x.todo_id === task.todoId && x.execution_status !== 'running' && !(Date.parse(x.completed_at) < task.startedAt - 60_000));
      if (item) return item;
    } catch {
      return undefined;
    }
    await pause(300);
  }
  return undefined;
}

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
// the task as it is. Resolves to whether the run was found ended.
export async function finishFromRecord(task: RunningTask, sure = true): Promise<boolean> {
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
    const end = await endOf(task);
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

// While Output streams in, the page may be reading the past: a chatty agent sends more frames
// than a browser on a busy machine takes, and the server cuts such a reader off only once it is
// thousands of events behind. So while the stream is busy (output within BUSY_MS, or opened
// within REOPENED_MS), the server is asked every POLL_MS which todos still run, otherwise every
// QUIET_POLLS-th time; a task of the page that has ended there and whose Finished event has not
// come within GRACE_MS is finished from the server's records, and the stream is opened anew
// (what the old one still held is past).
const POLL_MS = 500;
const GRACE_MS = 150;
const BUSY_MS = 2000;
const REOPENED_MS = 10_000;
const QUIET_POLLS = 10;
const RECHECK_MS = 30_000;
const stillRunning = new Map<string, number>();

export function watchForUnheardEnds(lastOutput: () => number, restart: () => void): () => void {
  let busy = false;
  let ticks = 0;
  const tick = async () => {
    const running = () => Object.values(store.get().runningTasks).filter((t) => t.status === 'running');
    if (busy || running().length === 0) return;
    const now = Date.now();
    const chatty = now - lastOutput() <= BUSY_MS || now - openedAt <= REOPENED_MS;
    if (!chatty && ++ticks % QUIET_POLLS !== 0) return;
    busy = true;
    try {
      const todos = await api.getRunningTodos();
      const live = new Set(todos.map((t) => t.task_id).filter((id): id is string => !!id));
      const gone = running().filter((t) => !live.has(t.taskId) && !(Date.now() - (stillRunning.get(t.taskId) ?? -Infinity) < RECHECK_MS));
      if (gone.length === 0) return;
      await new Promise((r) => setTimeout(r, GRACE_MS));
      const unheard = gone.filter((t) => store.get().runningTasks[t.taskId]?.status === 'running');
      if (unheard.length === 0) return;
      // marked for the browser tests, which report how the page learnt of the end
      performance.mark('zub:end-unheard');
      restart();
      const ended = await Promise.all(unheard.map((t) => finishFromRecord(t, false)));
      // a run whose record still runs (its todo's status was changed) is left alone a while
      unheard.forEach((t, i) => !ended[i] && stillRunning.set(t.taskId, Date.now()));
    } catch {
      // the server is away: the stream's own reconnection takes over
    } finally {
      busy = false;
    }
  };
  const id = setInterval(() => void tick(), POLL_MS);
  return () => clearInterval(id);
}
