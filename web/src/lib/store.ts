// The page's one store: the state, its actions and the reducer, plus a small subscribable
// container that batches notifications to one per animation frame, so a burst of log entries
// costs one render. A running task keeps the tail of its log (LOG_TAIL entries, what a person
// can read as it streams) and the count of all its entries; the whole log is the record's.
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
  // The last ends the page applied, by task id: a page of records the server read before a
  // run's end still says it runs, and must not show it running again.
  ends: Record<string, KnownEnd>;
}

export interface KnownEnd {
  todoId: number;
  success: boolean;
  result: string | null;
  // when the page learnt of it (ISO time), the record's end time until the server's is read
  at: string;
}

// How many ends are kept: far more than the records a page of runs shows.
const ENDS_KEPT = 200;

// The most log entries a running task keeps; the earlier ones are counted, not kept. A little
// more is let in before the front is cut, so the cut is not made for every batch.
export const LOG_TAIL = 5000;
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
  // loaded execution record.
  | { type: 'RUN_ENDED'; taskId: string; todoId: number; success: boolean; result: string | null; now?: number }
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
  if (!end || r.status !== 'running') return r;
  return { ...r, status: end.success ? 'success' : 'failed', result: end.result ?? r.result, finished_at: r.finished_at ?? end.at };
}

function withEnds(records: ExecutionRecord[], ends: Record<string, KnownEnd>): ExecutionRecord[] {
  return records.map((r) => (r.task_id ? withEnd(r, ends[r.task_id]) : r));
}

function remember(ends: Record<string, KnownEnd>, taskId: string, end: KnownEnd): Record<string, KnownEnd> {
  const next = { ...ends, [taskId]: end };
  const ids = Object.keys(next);
  if (ids.length > ENDS_KEPT) for (const id of ids.slice(0, ids.length - ENDS_KEPT)) delete next[id];
  return next;
}

function runEnded(state: State, a: Extract<Action, { type: 'RUN_ENDED' }>): State {
  const task = state.runningTasks[a.taskId];
  if (!task) return state;
  const now = a.now ?? Date.now();
  const stamp = new Date(now).toISOString();
  const runningTasks = task.status === 'running' ? { ...state.runningTasks, [a.taskId]: finished(task, a.success, a.result, now) } : state.runningTasks;
  // another run of the same todo still going keeps it running
  const stillRunning = runsNow({ ...state, runningTasks }, a.todoId);
  const status = stillRunning ? 'running' : a.success ? 'completed' : 'failed';
  const todos = state.todos.map((t) => (t.id === a.todoId && t.status !== status ? { ...t, status, updated_at: stamp } : t));
  const end = { todoId: a.todoId, success: a.success, result: a.result, at: stamp };
  const ends = state.ends[a.taskId] ? state.ends : remember(state.ends, a.taskId, end);
  let executionRecords = state.executionRecords;
  const records = executionRecords[a.todoId];
  if (records?.some((r) => r.task_id === a.taskId && r.status === 'running')) {
    executionRecords = { ...executionRecords, [a.todoId]: records.map((r) => (r.task_id === a.taskId ? withEnd(r, ends[a.taskId]) : r)) };
  }
  return { ...state, runningTasks, todos, executionRecords, ends };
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
      return { ...state, executionRecords: { ...state.executionRecords, [action.todoId]: withEnds(action.records, state.ends) } };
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
    case 'ADD_RUNNING_TASK':
      return {
        ...state,
        runningTasks: { ...state.runningTasks, [action.task.taskId]: action.task },
        activeTaskId: state.activeTaskId ?? action.task.taskId,
      };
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
