// The page's one store: the state, its actions and the reducer, plus a small subscribable
// container that batches notifications to one per animation frame, so a burst of log entries
// costs one render. A running task keeps the tail of its log (LOG_TAIL entries, what a person
// can read as it streams) and the count of all its entries; the whole log is the record's.
import { LOG_TAIL } from './logText';
import type { ExecutionRecord, ExecutionStats, ParsedLogEntry, RunningTask, Tag, Todo, TodoItem } from './types';

export interface State {
  todos: Todo[];
  tags: Tag[];
  selectedTodoId: number | null;
  selectedTagId: number | null;
  executionRecords: Record<number, ExecutionRecord[]>;
  loading: boolean;
  runningTasks: Record<string, RunningTask>;
  activeTaskId: string | null;
  // The first load of the todo list failed with this message (null when it did not).
  loadError: string | null;
  // The event stream is open; false from a drop until it is back.
  connected: boolean;
  // Grows each time the page has to re-read what it shows (the event stream came back, or a
  // run ended while the page could not hear of it); views reload when it changes.
  reloadTick: number;
  // The last ends the page applied, by task id: a page of records, a todo list or a Sync the
  // server made before a run's end still says it runs, and must not show it running again.
  ends: Record<string, KnownEnd>;
  // The execution record of each task the page started or read, by task id.
  recordOf: Record<string, number>;
}

export interface KnownEnd {
  todoId: number;
  success: boolean;
  result: string | null;
  // when the page learnt of it (ISO time), the record's end time until the server's is read
  at: string;
  // told by the run's record (else by the stream's Finished event): a record's end is what the
  // server keeps, and an end from the stream does not change it
  fromRecord: boolean;
}

// How many ends are kept: far more than the records a page of runs shows.
const ENDS_KEPT = 200;

// A running task keeps the last LOG_TAIL entries of its log; the earlier ones are counted, not
// kept. A little more is let in before the front is cut, so the cut is not made for every batch.
export { LOG_TAIL };
const LOG_SLACK = 1000;

export const initialState: State = {
  todos: [],
  tags: [],
  selectedTodoId: null,
  selectedTagId: null,
  executionRecords: {},
  loading: true,
  runningTasks: {},
  activeTaskId: null,
  loadError: null,
  connected: true,
  reloadTick: 0,
  ends: {},
  recordOf: {},
};

export type Action =
  | { type: 'SET_TODOS'; todos: Todo[] }
  | { type: 'SET_TAGS'; tags: Tag[] }
  | { type: 'ADD_TODO'; todo: Todo }
  | { type: 'UPDATE_TODO'; todo: Todo }
  | { type: 'DELETE_TODO'; id: number }
  | { type: 'DELETE_TAG'; id: number }
  | { type: 'ADD_TAG'; tag: Tag }
  | { type: 'SELECT_TODO'; id: number | null }
  | { type: 'SELECT_TAG'; id: number | null }
  | { type: 'SET_EXECUTION_RECORDS'; todoId: number; records: ExecutionRecord[] }
  | { type: 'ADD_EXECUTION_RECORD'; record: ExecutionRecord }
  | { type: 'UPDATE_EXECUTION_RECORD'; record: ExecutionRecord }
  | { type: 'UPDATE_TODO_STATUS'; id: number; status: string; now?: string }
  | { type: 'SET_LOADING'; loading: boolean }
  | { type: 'ADD_RUNNING_TASK'; task: RunningTask }
  | { type: 'APPEND_TASK_LOG'; taskId: string; entry: ParsedLogEntry }
  // `skipped`: entries of the task that came before these and were left out (only counted)
  | { type: 'APPEND_TASK_LOGS'; taskId: string; entries: ParsedLogEntry[]; skipped?: number }
  | { type: 'SET_TASK_STARTED'; taskId: string; startedAt: number }
  | { type: 'SET_TASK_LOGS'; taskId: string; logs: ParsedLogEntry[] }
  | { type: 'SET_LOAD_ERROR'; error: string | null }
  | { type: 'SET_CONNECTED'; connected: boolean }
  | { type: 'RELOAD' }
  | { type: 'UPDATE_TASK_TODO_PROGRESS'; taskId: string; progress: TodoItem[] }
  | { type: 'UPDATE_TASK_EXECUTION_STATS'; taskId: string; stats: ExecutionStats }
  | { type: 'FINISH_TASK'; taskId: string; success: boolean; result: string | null; now?: number }
  // A run's end, applied everywhere the page shows the run at once: the task in the execution
  // panel, its todo's status (completed or failed, unless another of its runs goes on) and its
  // loaded execution record. An end already shown is corrected by a later one that differs
  // (unless that one is the stream's and the shown one its record's). `logs`: the last entries
  // of the run's log as its record holds them, `logCount` how many it holds in all.
  | {
      type: 'RUN_ENDED';
      taskId: string;
      todoId: number;
      success: boolean;
      result: string | null;
      fromRecord?: boolean;
      logs?: ParsedLogEntry[];
      logCount?: number;
      now?: number;
    }
  // The end of an ended run's log as its record holds it (its last entries, and how many it
  // holds in all), read after its end came without it.
  | { type: 'RECORD_LOG'; taskId: string; logs: ParsedLogEntry[]; logCount: number }
  // The Sync frame of a (re)connection: the tasks the server runs now. The page's running tasks
  // missing from it ended unheard and stay until their end is read (behind); tasks whose end the
  // page knows (a Sync the server made before that end) are not brought back.
  | { type: 'SYNC'; tasks: RunningTask[] }
  // The event stream was lost: every running task's log may miss what comes meanwhile.
  | { type: 'STREAM_LOST' }
  // The execution record of a task, as an answer to start it told.
  | { type: 'NOTE_RECORD'; taskId: string; recordId: number }
  | { type: 'REMOVE_RUNNING_TASK'; taskId: string }
  | { type: 'CLEAR_RUNNING_TASKS' }
  | { type: 'SET_ACTIVE_TASK'; taskId: string | null };

function withTask(state: State, taskId: string, change: (t: RunningTask) => RunningTask): State {
  const task = state.runningTasks[taskId];
  if (!task) return state;
  const next = change(task);
  return next === task ? state : { ...state, runningTasks: { ...state.runningTasks, [taskId]: next } };
}

// The log list grows in place (a copy per batch would cost quadratic time over a long run) and
// loses its front past LOG_TAIL; the task object is new, so whoever watches the task sees the
// change. A finished task takes no more: its output came before its end.
function appendLogs(t: RunningTask, entries: ParsedLogEntry[], skipped: number): RunningTask {
  if (t.status === 'finished') return t;
  let logs = t.logs;
  const held = logs.length + entries.length;
  if (entries.length >= LOG_TAIL) logs = entries.slice(-LOG_TAIL);
  else {
    for (const e of entries) logs.push(e);
    if (logs.length > LOG_TAIL + LOG_SLACK) logs = logs.slice(-LOG_TAIL);
  }
  return { ...t, logs, logCount: t.logCount + skipped + entries.length, logCut: t.logCut + held - logs.length };
}

function finished(t: RunningTask, success: boolean, result: string | null, now?: number): RunningTask {
  return { ...t, status: 'finished', success, result, finishedAt: now ?? Date.now() };
}

// A record as the page knows it: one the server read while it ran keeps the end the page
// learnt since.
function withEnd(r: ExecutionRecord, end: KnownEnd | undefined): ExecutionRecord {
  if (!end || (r.status !== 'running' && !r.endedHere)) return r;
  return { ...r, status: end.success ? 'success' : 'failed', result: end.result ?? r.result, finished_at: r.finished_at ?? end.at, endedHere: true };
}

// A record that tells its run's end is what the server keeps: it corrects an end the page
// learnt otherwise (kept in `ends`, and shown by its task in the panel).
function endsFromRecords(state: State, records: ExecutionRecord[]): State {
  let next = state;
  for (const r of records) {
    const end = r.task_id ? state.ends[r.task_id] : undefined;
    if (!end || r.status === 'running') continue;
    const success = r.status === 'success';
    const result = r.result ?? null;
    if (end.fromRecord && end.success === success && end.result === result) continue;
    next = runEnded(next, { type: 'RUN_ENDED', taskId: r.task_id!, todoId: r.todo_id, success, result, fromRecord: true });
    next = { ...next, ends: { ...next.ends, [r.task_id!]: { ...end, success, result, fromRecord: true } } };
  }
  return next;
}

function withRecords(state: State, todoId: number, records: ExecutionRecord[]): State {
  const s = endsFromRecords(state, records);
  let recordOf = s.recordOf;
  let runningTasks = s.runningTasks;
  for (const r of records) {
    if (!r.task_id || recordOf[r.task_id] === r.id) continue;
    recordOf = remember(recordOf, r.task_id, r.id);
    const t = runningTasks[r.task_id];
    if (t && t.recordId !== r.id) runningTasks = { ...runningTasks, [r.task_id]: { ...t, recordId: r.id } };
  }
  const shown = records.map((r) => (r.task_id ? withEnd(r, s.ends[r.task_id]) : r));
  return { ...s, recordOf, runningTasks, executionRecords: { ...s.executionRecords, [todoId]: shown } };
}

function remember<T>(ends: Record<string, T>, taskId: string, end: T): Record<string, T> {
  const next = { ...ends, [taskId]: end };
  const ids = Object.keys(next);
  if (ids.length > ENDS_KEPT) for (const id of ids.slice(0, ids.length - ENDS_KEPT)) delete next[id];
  return next;
}

function runEnded(state: State, a: Extract<Action, { type: 'RUN_ENDED' }>): State {
  const task = state.runningTasks[a.taskId];
  if (!task) return state;
  const fromRecord = a.fromRecord ?? false;
  const known = state.ends[a.taskId];
  const ended = task.status === 'finished';
  // an end shown already changes only by a later one that differs, a record's over the stream's
  if (ended && known && ((known.fromRecord && !fromRecord) || (known.success === a.success && known.result === a.result))) {
    return a.logs ? { ...state, runningTasks: { ...state.runningTasks, [a.taskId]: withLog(task, a.logs, a.logCount) } } : state;
  }
  const now = a.now ?? Date.now();
  const stamp = new Date(now).toISOString();
  let next = ended ? { ...task, success: a.success, result: a.result } : finished(task, a.success, a.result, now);
  if (a.logs) next = withLog(next, a.logs, a.logCount);
  // an end without the record's log, of a run whose log began with a Sync or missed a stretch:
  // the log shown may lack entries until the record's is read (see sync.ts)
  else if (!ended && (task.fromSync || task.behind)) next = { ...next, behind: true };
  const runningTasks = { ...state.runningTasks, [a.taskId]: next };
  // another run of the same todo still going keeps it running
  const stillRunning = runsNow({ ...state, runningTasks }, a.todoId);
  const status = stillRunning ? 'running' : a.success ? 'completed' : 'failed';
  // a correction of an end shown already changes the todo only where it shows what that end
  // told: a list read since shows the todo as the server holds it (a stopped run's is cancelled)
  const told = ended && known && !stillRunning ? (known.success ? 'completed' : 'failed') : undefined;
  const todos = state.todos.map((t) =>
    t.id === a.todoId && t.status !== status && (told === undefined || t.status === told) ? { ...t, status, updated_at: stamp } : t,
  );
  const ends = remember(state.ends, a.taskId, { todoId: a.todoId, success: a.success, result: a.result, at: known?.at ?? stamp, fromRecord });
  let executionRecords = state.executionRecords;
  const records = executionRecords[a.todoId];
  if (records?.some((r) => r.task_id === a.taskId && (r.status === 'running' || r.endedHere))) {
    executionRecords = { ...executionRecords, [a.todoId]: records.map((r) => (r.task_id === a.taskId ? withEnd(r, ends[a.taskId]) : r)) };
  }
  return { ...state, runningTasks, todos, executionRecords, ends };
}

// A task with the last entries of its log as its record holds them: the log's real end.
function withLog(t: RunningTask, logs: ParsedLogEntry[], count = logs.length): RunningTask {
  const kept = logs.slice(-LOG_TAIL);
  return { ...t, logs: kept, logCount: count, logCut: t.logCut + Math.max(0, t.logs.length - kept.length), behind: false };
}

// The running tasks after a Sync frame (see the SYNC action).
function synced(state: State, tasks: RunningTask[]): State {
  const runningTasks: Record<string, RunningTask> = {};
  for (const [id, t] of Object.entries(state.runningTasks)) {
    // an ended task shows its result for the rest of its time; one the server no longer runs
    // waits for its end, read from its record
    if (t.status === 'finished') runningTasks[id] = t;
    else if (!tasks.some((n) => n.taskId === id)) runningTasks[id] = t.behind ? t : { ...t, behind: true };
  }
  const started = new Set<number>();
  for (const t of tasks) {
    if (state.ends[t.taskId] || runningTasks[t.taskId]) continue;
    const before = state.runningTasks[t.taskId];
    const recordId = before?.recordId ?? state.recordOf[t.taskId];
    runningTasks[t.taskId] = { ...t, fromSync: true, startedAt: before?.startedAt ?? t.startedAt, ...(recordId === undefined ? {} : { recordId }) };
    started.add(t.todoId);
  }
  const stamp = new Date().toISOString();
  const todos = started.size
    ? state.todos.map((t) => (started.has(t.id) && t.status !== 'running' ? { ...t, status: 'running', updated_at: stamp } : t))
    : state.todos;
  const ids = Object.keys(runningTasks);
  const activeTaskId = state.activeTaskId !== null && state.activeTaskId in runningTasks ? state.activeTaskId : (ids[0] ?? null);
  return { ...state, runningTasks, todos, activeTaskId };
}

// Whether a run of the todo is going, as the page knows it. A run that has ended stays in the
// execution panel a moment to show its result, but runs no more.
export function runsNow(state: State, todoId: number): boolean {
  return Object.values(state.runningTasks).some((t) => t.todoId === todoId && t.status === 'running');
}

export function reducer(state: State, action: Action): State {
  switch (action.type) {
    case 'SET_TODOS':
      return { ...state, todos: action.todos };
    case 'SET_TAGS':
      return { ...state, tags: action.tags };
    case 'ADD_TODO':
      return { ...state, todos: [action.todo, ...state.todos] };
    case 'UPDATE_TODO':
      return { ...state, todos: state.todos.map((t) => (t.id === action.todo.id ? action.todo : t)) };
    case 'DELETE_TODO':
      return { ...state, todos: state.todos.filter((t) => t.id !== action.id) };
    case 'DELETE_TAG':
      return { ...state, tags: state.tags.filter((t) => t.id !== action.id) };
    case 'ADD_TAG':
      return { ...state, tags: [...state.tags, action.tag] };
    case 'SELECT_TODO':
      return { ...state, selectedTodoId: action.id };
    case 'SELECT_TAG':
      return { ...state, selectedTagId: action.id };
    case 'SET_EXECUTION_RECORDS':
      return withRecords(state, action.todoId, action.records);
    case 'ADD_EXECUTION_RECORD': {
      const list = state.executionRecords[action.record.todo_id] ?? [];
      return { ...state, executionRecords: { ...state.executionRecords, [action.record.todo_id]: [action.record, ...list] } };
    }
    case 'UPDATE_EXECUTION_RECORD': {
      const list = state.executionRecords[action.record.todo_id];
      if (!list) return state;
      const next = list.map((r) => (r.id === action.record.id ? action.record : r));
      return { ...state, executionRecords: { ...state.executionRecords, [action.record.todo_id]: next } };
    }
    case 'UPDATE_TODO_STATUS': {
      const now = action.now ?? new Date().toISOString();
      return {
        ...state,
        todos: state.todos.map((t) => (t.id === action.id ? { ...t, status: action.status, updated_at: now } : t)),
      };
    }
    case 'SET_LOADING':
      return { ...state, loading: action.loading };
    case 'ADD_RUNNING_TASK': {
      // a run whose end the page knows does not start again, and a Started the server sent
      // after the Sync that brought its run (it subscribes a connection before it takes the
      // snapshot) does not replace the log the Sync brought
      if (action.task.status === 'running' && (state.ends[action.task.taskId] || state.runningTasks[action.task.taskId])) return state;
      const recordId = action.task.recordId ?? state.recordOf[action.task.taskId];
      const task = recordId === undefined ? action.task : { ...action.task, recordId };
      return {
        ...state,
        runningTasks: { ...state.runningTasks, [task.taskId]: task },
        activeTaskId: state.activeTaskId ?? task.taskId,
      };
    }
    case 'SYNC':
      return synced(state, action.tasks);
    case 'STREAM_LOST': {
      const lost = Object.values(state.runningTasks).filter((t) => t.status === 'running' && !t.behind);
      if (lost.length === 0) return state;
      const runningTasks = { ...state.runningTasks };
      for (const t of lost) runningTasks[t.taskId] = { ...t, behind: true };
      return { ...state, runningTasks };
    }
    case 'NOTE_RECORD': {
      if (state.recordOf[action.taskId] === action.recordId) return state;
      const recordOf = remember(state.recordOf, action.taskId, action.recordId);
      const t = state.runningTasks[action.taskId];
      return { ...state, recordOf, runningTasks: t ? { ...state.runningTasks, [t.taskId]: { ...t, recordId: action.recordId } } : state.runningTasks };
    }
    case 'APPEND_TASK_LOG':
      return withTask(state, action.taskId, (t) => appendLogs(t, [action.entry], 0));
    case 'APPEND_TASK_LOGS':
      if (action.entries.length === 0 && !action.skipped) return state;
      return withTask(state, action.taskId, (t) => appendLogs(t, action.entries, action.skipped ?? 0));
    case 'SET_TASK_LOGS':
      return withTask(state, action.taskId, (t) => {
        const logs = action.logs.slice(-LOG_TAIL);
        return { ...t, logs, logCount: action.logs.length, logCut: action.logs.length - logs.length };
      });
    case 'SET_TASK_STARTED':
      return withTask(state, action.taskId, (t) => (t.startedAt === action.startedAt ? t : { ...t, startedAt: action.startedAt }));
    case 'SET_LOAD_ERROR':
      return { ...state, loadError: action.error };
    case 'SET_CONNECTED':
      return state.connected === action.connected ? state : { ...state, connected: action.connected };
    case 'RELOAD':
      return { ...state, reloadTick: state.reloadTick + 1 };
    case 'UPDATE_TASK_TODO_PROGRESS':
      return withTask(state, action.taskId, (t) => ({ ...t, todoProgress: action.progress }));
    case 'UPDATE_TASK_EXECUTION_STATS':
      return withTask(state, action.taskId, (t) => ({ ...t, executionStats: action.stats }));
    case 'FINISH_TASK':
      return withTask(state, action.taskId, (t) => finished(t, action.success, action.result, action.now));
    case 'RUN_ENDED':
      return runEnded(state, action);
    case 'RECORD_LOG':
      return withTask(state, action.taskId, (t) => (t.status === 'finished' ? withLog(t, action.logs, action.logCount) : t));
    case 'REMOVE_RUNNING_TASK': {
      if (!(action.taskId in state.runningTasks)) return state;
      const rest = { ...state.runningTasks };
      delete rest[action.taskId];
      let active = state.activeTaskId;
      if (active === action.taskId) active = Object.keys(rest)[0] ?? null;
      return { ...state, runningTasks: rest, activeTaskId: active };
    }
    case 'CLEAR_RUNNING_TASKS': {
      // Tasks that have finished stay for the rest of their time on screen.
      const kept = Object.fromEntries(Object.entries(state.runningTasks).filter(([, t]) => t.status === 'finished'));
      const active = state.activeTaskId !== null && state.activeTaskId in kept ? state.activeTaskId : null;
      return { ...state, runningTasks: kept, activeTaskId: active };
    }
    case 'SET_ACTIVE_TASK':
      return { ...state, activeTaskId: action.taskId };
  }
  return state;
}

type Listener = () => void;

export class Store {
  private state: State;
  // the state as of the last notification
  private drawn: State;
  private listeners = new Set<Listener>();
  private scheduled = false;

  constructor(state: State = initialState) {
    this.state = state;
    this.drawn = state;
  }

  // The state now, with every action so far.
  get(): State {
    return this.state;
  }

  // The state as of the last notification, which every component draws: a component drawn
  // between two notifications (its clock ticked) shows the same as all the others, so one
  // change reaches every place on screen in the same frame.
  snapshot(): State {
    return this.drawn;
  }

  dispatch = (action: Action): void => {
    const next = reducer(this.state, action);
    if (next === this.state) return;
    this.state = next;
    this.schedule();
  };

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const run = () => {
      this.scheduled = false;
      this.drawn = this.state;
      for (const l of [...this.listeners]) l();
    };
    if (typeof requestAnimationFrame === 'function' && typeof document !== 'undefined' && !document.hidden) {
      requestAnimationFrame(run);
    } else {
      setTimeout(run, 16);
    }
  }
}

export const store = new Store();
