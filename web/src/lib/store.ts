// The page's one store: the state, its actions and the reducer, plus a small subscribable
// container that batches notifications to one per animation frame, so a burst of log entries
// costs one render. What the page knows of runs and of how todos stand is kept here once: every
// source writes into it by an action, and the rule of model.ts makes the todos shown from it.
import { LOG_TAIL } from './logText';
import { placeEntries, shownTodos, withRecordLog } from './model';
import type { ExecutionRecord, ExecutionStats, ParsedLogEntry, Run, Tag, Todo, TodoItem } from './types';

export interface State {
  // the todos as shown: the server's word (`said`) as the rule of model.ts has it
  todos: Todo[];
  said: Todo[];
  // when the server's word on each todo was asked for, on the page's clock of news (`tick`)
  saidAt: Record<number, number>;
  // The page's clock of news: it grows with each run's end the page learns and each Sync, so a
  // word asked for before an end is known to be older than it.
  tick: number;
  tags: Tag[];
  selectedTodoId: number | null;
  selectedTagId: number | null;
  // each todo's records as read, with the ends the page learnt since (`endedHere`)
  executionRecords: Record<number, ExecutionRecord[]>;
  loading: boolean;
  // every run the page knows, by task id (the ended ones not in the panel: the latest RUNS_KEPT)
  runs: Record<string, Run>;
  activeTaskId: string | null;
  // The first load of the todo list failed with this message (null when it did not).
  loadError: string | null;
  // The event stream is open; false from a drop until it is back (shown after a moment).
  connected: boolean;
  // The number of the stream's connection once its Sync is applied (the `tick` then), 0 from a
  // drop until the next Sync: a run the page holds going that this connection has not told of is
  // in doubt.
  synced: number;
  // Grows each time the page has to re-read what it shows (the event stream came back); views
  // reload when it changes.
  reloadTick: number;
}

// How many ended runs are kept once they have left the panel: far more than a page of records.
const RUNS_KEPT = 200;

export { LOG_TAIL };

export const initialState: State = {
  todos: [],
  said: [],
  saidAt: {},
  tick: 0,
  tags: [],
  selectedTodoId: null,
  selectedTagId: null,
  executionRecords: {},
  loading: true,
  runs: {},
  activeTaskId: null,
  loadError: null,
  connected: true,
  synced: 0,
  reloadTick: 0,
};

// A running task as a Sync lists it: the end of its log, `from` the place of its first entry and
// `count` how many the log holds in all.
export interface SyncTask {
  taskId: string;
  todoId: number;
  todoTitle: string;
  executor: string;
  from: number;
  entries: ParsedLogEntry[];
}

export type Action =
  // the todo list as read; `asked`: the clock of news when it was asked for
  | { type: 'SET_TODOS'; todos: Todo[]; asked?: number }
  | { type: 'SET_TAGS'; tags: Tag[] }
  // a todo as the server's answer to a write tells it
  | { type: 'ADD_TODO'; todo: Todo }
  | { type: 'UPDATE_TODO'; todo: Todo }
  | { type: 'DELETE_TODO'; id: number }
  | { type: 'DELETE_TAG'; id: number }
  | { type: 'ADD_TAG'; tag: Tag }
  | { type: 'SELECT_TODO'; id: number | null }
  | { type: 'SELECT_TAG'; id: number | null }
  // A page of a todo's records as read: a record that tells the end of a run the page holds going
  // ends it (with the end of its log from `logs`, by task id, when the read brought it); one that
  // tells another end than the page's corrects it; one going that the page does not know is a
  // run going (in doubt until settled).
  | { type: 'SET_EXECUTION_RECORDS'; todoId: number; records: ExecutionRecord[]; logs?: Record<string, { logs: ParsedLogEntry[]; logCount: number }> }
  | { type: 'SET_LOADING'; loading: boolean }
  | { type: 'SET_LOAD_ERROR'; error: string | null }
  | { type: 'SET_CONNECTED'; connected: boolean }
  | { type: 'RELOAD' }
  // The Sync of a (re)connection: the runs the server runs now, each with the end of its log.
  // A run the page knows to have ended is not brought back; a run the page holds going that it
  // does not list is in doubt until settled.
  | { type: 'SYNC'; tasks: SyncTask[]; now?: number }
  | { type: 'STARTED'; taskId: string; todoId: number; todoTitle: string; executor: string; now?: number }
  // a stretch of a run's output, the first entry at place `from` (the next place when not known)
  | { type: 'OUTPUT'; taskId: string; from?: number; entries: ParsedLogEntry[] }
  | { type: 'UPDATE_TASK_TODO_PROGRESS'; taskId: string; progress: TodoItem[] }
  | { type: 'UPDATE_TASK_EXECUTION_STATS'; taskId: string; stats: ExecutionStats }
  // A run's end, from the stream's Finished or from its record (`fromRecord`), applied to every
  // place that shows the run at once: the panel, its todo, its loaded record. An end shown
  // already is corrected by a later one that differs, unless that one is the stream's and the
  // shown one its record's. `logs`: the last entries of the run's log as its record holds them,
  // `logCount` how many it holds in all.
  | {
      type: 'RUN_ENDED';
      taskId: string;
      todoId: number;
      success: boolean;
      result: string | null;
      fromRecord?: boolean;
      recordId?: number;
      logs?: ParsedLogEntry[];
      logCount?: number;
      now?: number;
    }
  // The server runs the run (its record says so): it is going, confirmed.
  | { type: 'RUN_HEARD'; taskId: string; todoId: number; recordId?: number; now?: number }
  // The run has no record: it has ended, how is not known. It leaves the panel at once.
  | { type: 'RUN_GONE'; taskId: string }
  // A run's record and when it started (an answer that started it, or a record read); a run the
  // page did not know is going when `todoId` is told.
  | { type: 'RUN_RECORD'; taskId: string; recordId: number; todoId?: number; startedAt?: number }
  // The event stream was lost: what the runs print meanwhile does not reach the page.
  | { type: 'STREAM_LOST' }
  | { type: 'STOPPED_HERE'; taskId: string }
  | { type: 'SET_ACTIVE_TASK'; taskId: string | null; now?: number }
  // An ended run leaves the execution panel.
  | { type: 'LEAVE_PANEL'; taskId: string; now?: number };

function newRun(taskId: string, todoId: number, fields: Partial<Run> = {}): Run {
  return {
    taskId,
    todoId,
    todoTitle: '',
    executor: 'claudecode',
    status: 'running',
    logs: [],
    logCount: 0,
    logCut: 0,
    startedAt: Date.now(),
    panel: false,
    heard: 0,
    ...fields,
  };
}

function withRun(state: State, run: Run): State {
  return { ...state, runs: { ...state.runs, [run.taskId]: run } };
}

function withTask(state: State, taskId: string, change: (t: Run) => Run): State {
  const run = state.runs[taskId];
  if (!run) return state;
  const next = change(run);
  return next === run ? state : withRun(state, next);
}

// The todos shown, once the runs or the server's word changed.
function reconciled(state: State): State {
  const todos = shownTodos(state, state.todos);
  return todos.every((t, i) => t === state.todos[i]) && todos.length === state.todos.length ? state : { ...state, todos };
}

// The ended runs that left the panel beyond RUNS_KEPT go, the oldest first.
function pruned(state: State): State {
  const gone = Object.values(state.runs).filter((r) => r.status === 'finished' && !r.panel);
  if (gone.length <= RUNS_KEPT) return state;
  const runs = { ...state.runs };
  for (const r of gone.slice(0, gone.length - RUNS_KEPT)) delete runs[r.taskId];
  return { ...state, runs };
}

// A record as the page shows it: one the server read while its run went keeps the end the page
// learnt since.
function withEnd(r: ExecutionRecord, run: Run | undefined): ExecutionRecord {
  if (!run || run.status !== 'finished' || run.success === undefined || (r.status !== 'running' && !r.endedHere)) return r;
  const finished_at = r.finished_at ?? new Date(run.finishedAt ?? Date.now()).toISOString();
  return { ...r, status: run.success ? 'success' : 'failed', result: run.result ?? r.result, finished_at, endedHere: true };
}

function recordsShown(state: State, todoId: number): State {
  const records = state.executionRecords[todoId];
  if (!records?.some((r) => r.task_id && state.runs[r.task_id]?.status === 'finished')) return state;
  const shown = records.map((r) => (r.task_id ? withEnd(r, state.runs[r.task_id]) : r));
  return shown.every((r, i) => r === records[i]) ? state : { ...state, executionRecords: { ...state.executionRecords, [todoId]: shown } };
}

// The tab shown once `taskId` has ended: the ended run, unless the tab shown is itself an ended
// run's that was not stopped from this page (every ended run's result is shown in turn).
function activeAfterEnd(state: State, taskId: string, now: number): State {
  const active = state.activeTaskId === null ? undefined : state.runs[state.activeTaskId];
  if (active && active.panel && active.status === 'finished' && !active.stoppedHere && active.taskId !== taskId) return state;
  return shownNow({ ...state, activeTaskId: taskId }, now);
}

// Notes when the active tab, an ended run's, was first shown since its end.
function shownNow(state: State, now: number): State {
  const id = state.activeTaskId;
  const run = id === null ? undefined : state.runs[id];
  if (!run || run.status !== 'finished' || run.shownAt !== undefined) return state;
  return withRun(state, { ...run, shownAt: now });
}

function runEnded(state: State, a: Extract<Action, { type: 'RUN_ENDED' }>): State {
  const now = a.now ?? Date.now();
  const fromRecord = a.fromRecord ?? false;
  const known = state.runs[a.taskId] ?? newRun(a.taskId, a.todoId, { status: 'finished', heard: -1 });
  const recordId = known.recordId ?? a.recordId;
  const told = known.success !== undefined;
  let run: Run;
  if (told && ((known.fromRecord && !fromRecord) || (known.success === a.success && known.result === a.result))) {
    // Told already: only the end of its log may come now. The stream's Finished after an end
    // told by the record is news all the same: the server has stored the run's whole end by
    // then, its todo's included (a stopped run's todo takes it once its agent has gone).
    if (known.fromRecord && !fromRecord) {
      state = { ...state, tick: state.tick + 1 };
      run = { ...known, endTick: state.tick };
    } else if (!a.logs) return state;
    else run = withRecordLog(known, a.logs, a.logCount);
  } else {
    const tick = state.tick + 1;
    state = { ...state, tick };
    run = { ...known, recordId, success: a.success, result: a.result, fromRecord, endTick: tick };
    if (known.status === 'running') run = { ...run, status: 'finished', finishedAt: now };
    run.finishedAt ??= now;
    if (a.logs) run = withRecordLog(run, a.logs, a.logCount);
    // an end whose log the stream may not have brought whole (it was lost since it told of the
    // run, or the end came from the record, which may be ahead of the stream): the record's log
    // is read while the panel shows it
    else if (!told && (fromRecord || known.heard !== state.synced)) run = { ...run, logShort: true };
  }
  state = withRun(state, run);
  if (run.panel && !told) state = activeAfterEnd(state, run.taskId, now);
  return pruned(reconciled(recordsShown(state, run.todoId)));
}

// The records of a page read (see SET_EXECUTION_RECORDS).
function recordsRead(state: State, a: Extract<Action, { type: 'SET_EXECUTION_RECORDS' }>): State {
  for (const r of a.records) {
    if (!r.task_id) continue;
    const run = state.runs[r.task_id];
    if (r.status === 'running') {
      if (!run) state = withRun(state, newRun(r.task_id, r.todo_id, { recordId: r.id, startedAt: Date.parse(r.started_at) || Date.now() }));
      else if (run.recordId === undefined) state = withRun(state, { ...run, recordId: r.id });
      continue;
    }
    const success = r.status === 'success';
    const result = r.result ?? null;
    if (run?.status === 'running' || (run?.success !== undefined && (run.success !== success || run.result !== result))) {
      const log = a.logs?.[r.task_id];
      state = runEnded(state, { type: 'RUN_ENDED', taskId: r.task_id, todoId: r.todo_id, success, result, fromRecord: true, recordId: r.id, ...log });
    } else if (run && run.recordId === undefined) state = withRun(state, { ...run, recordId: r.id });
  }
  const shown = a.records.map((r) => (r.task_id ? withEnd(r, state.runs[r.task_id]) : r));
  return reconciled({ ...state, executionRecords: { ...state.executionRecords, [a.todoId]: shown } });
}

function synced(state: State, a: Extract<Action, { type: 'SYNC' }>): State {
  const tick = state.tick + 1;
  let next: State = { ...state, tick, synced: tick };
  for (const t of a.tasks) {
    const known = next.runs[t.taskId];
    if (known?.status === 'finished') continue;
    const run = known ?? newRun(t.taskId, t.todoId, { startedAt: a.now ?? Date.now() });
    const listed = { ...run, todoTitle: t.todoTitle, executor: t.executor || 'claudecode', panel: true, heard: tick };
    next = withRun(next, placeEntries(listed, t.from, t.entries));
  }
  const active = next.activeTaskId === null ? undefined : next.runs[next.activeTaskId];
  if (!active?.panel) next = { ...next, activeTaskId: Object.values(next.runs).find((r) => r.panel)?.taskId ?? null };
  return reconciled(next);
}

function left(state: State, a: Extract<Action, { type: 'LEAVE_PANEL' }>): State {
  const run = state.runs[a.taskId];
  if (!run?.panel) return state;
  let next = pruned(withRun(state, { ...run, panel: false }));
  if (next.activeTaskId !== a.taskId) return next;
  const shown = Object.values(next.runs).filter((r) => r.panel);
  // an ended run whose result has not been shown yet is shown next
  const waiting = shown.find((r) => r.status === 'finished' && r.shownAt === undefined);
  next = { ...next, activeTaskId: (waiting ?? shown[0])?.taskId ?? null };
  return shownNow(next, a.now ?? Date.now());
}

export function reducer(state: State, action: Action): State {
  switch (action.type) {
    case 'SET_TODOS': {
      const asked = action.asked ?? state.tick;
      const saidAt: Record<number, number> = {};
      for (const t of action.todos) saidAt[t.id] = asked;
      return reconciled({ ...state, said: action.todos, saidAt });
    }
    case 'ADD_TODO':
      return reconciled({ ...state, said: [action.todo, ...state.said], saidAt: { ...state.saidAt, [action.todo.id]: state.tick } });
    case 'UPDATE_TODO':
      return reconciled({
        ...state,
        said: state.said.map((t) => (t.id === action.todo.id ? action.todo : t)),
        saidAt: { ...state.saidAt, [action.todo.id]: state.tick },
      });
    case 'DELETE_TODO':
      return reconciled({ ...state, said: state.said.filter((t) => t.id !== action.id) });
    case 'SET_TAGS':
      return { ...state, tags: action.tags };
    case 'DELETE_TAG':
      return { ...state, tags: state.tags.filter((t) => t.id !== action.id) };
    case 'ADD_TAG':
      return { ...state, tags: [...state.tags, action.tag] };
    case 'SELECT_TODO':
      return { ...state, selectedTodoId: action.id };
    case 'SELECT_TAG':
      return { ...state, selectedTagId: action.id };
    case 'SET_EXECUTION_RECORDS':
      return recordsRead(state, action);
    case 'SET_LOADING':
      return { ...state, loading: action.loading };
    case 'SET_LOAD_ERROR':
      return { ...state, loadError: action.error };
    case 'SET_CONNECTED':
      return state.connected === action.connected ? state : { ...state, connected: action.connected };
    case 'RELOAD':
      return { ...state, reloadTick: state.reloadTick + 1 };
    case 'SYNC':
      return synced(state, action);
    case 'STARTED': {
      const known = state.runs[action.taskId];
      // a run whose end the page knows does not start again, and a Started the server sent after
      // the Sync that brought its run (it subscribes a connection before it takes the snapshot)
      // keeps the log the Sync brought
      if (known?.status === 'finished') return state;
      const base = known ?? newRun(action.taskId, action.todoId, { startedAt: action.now ?? Date.now() });
      const run = { ...base, todoTitle: action.todoTitle, executor: action.executor || 'claudecode', panel: true, heard: state.synced };
      return reconciled({ ...withRun(state, run), activeTaskId: state.activeTaskId ?? run.taskId });
    }
    case 'OUTPUT':
      return withTask(state, action.taskId, (t) => {
        const next = placeEntries(t, action.from, action.entries);
        return next === t || !state.synced ? next : { ...next, heard: state.synced };
      });
    case 'UPDATE_TASK_TODO_PROGRESS':
      return withTask(state, action.taskId, (t) => ({ ...t, todoProgress: action.progress }));
    case 'UPDATE_TASK_EXECUTION_STATS':
      return withTask(state, action.taskId, (t) => ({ ...t, executionStats: action.stats }));
    case 'RUN_ENDED':
      return runEnded(state, action);
    case 'RUN_HEARD': {
      const known = state.runs[action.taskId];
      if (known?.status === 'finished') return state;
      const run = known ?? newRun(action.taskId, action.todoId, { startedAt: action.now ?? Date.now() });
      return reconciled(withRun(state, { ...run, heard: state.synced, recordId: run.recordId ?? action.recordId }));
    }
    case 'RUN_GONE': {
      const run = state.runs[action.taskId];
      if (run?.status !== 'running') return state;
      const next = withRun(state, { ...run, status: 'finished', finishedAt: Date.now() });
      return reconciled(run.panel ? left(next, { type: 'LEAVE_PANEL', taskId: run.taskId }) : next);
    }
    case 'RUN_RECORD': {
      const known = state.runs[action.taskId];
      if (!known && action.todoId === undefined) return state;
      const run = known ?? newRun(action.taskId, action.todoId!);
      const startedAt = action.startedAt ?? run.startedAt;
      if (known && run.recordId === action.recordId && run.startedAt === startedAt) return state;
      return reconciled(withRun(state, { ...run, recordId: action.recordId, startedAt }));
    }
    case 'STREAM_LOST':
      return state.synced === 0 ? state : { ...state, synced: 0 };
    case 'STOPPED_HERE':
      return withTask(state, action.taskId, (t) => (t.stoppedHere ? t : { ...t, stoppedHere: true }));
    case 'SET_ACTIVE_TASK':
      return shownNow({ ...state, activeTaskId: action.taskId }, action.now ?? Date.now());
    case 'LEAVE_PANEL':
      return left(state, action);
  }
  return state;
}

// An end the page learnt of a run (for the results board): its todo, how it ended and when the
// page learnt it (ISO time).
export interface KnownEnd {
  todoId: number;
  success: boolean;
  result: string | null;
  at: string;
  fromRecord: boolean;
}

// The ends the page learnt, by task id. The map is made once per change of the clock of news.
let endsOf: { tick: number; runs: Record<string, Run>; ends: Record<string, KnownEnd> } = { tick: -1, runs: {}, ends: {} };
export function knownEnds(s: State): Record<string, KnownEnd> {
  if (endsOf.tick === s.tick && endsOf.runs === s.runs) return endsOf.ends;
  if (endsOf.tick !== s.tick) {
    const ends: Record<string, KnownEnd> = {};
    for (const r of Object.values(s.runs))
      if (r.endTick !== undefined && r.success !== undefined)
        ends[r.taskId] = {
          todoId: r.todoId,
          success: r.success,
          result: r.result ?? null,
          at: new Date(r.finishedAt ?? 0).toISOString(),
          fromRecord: !!r.fromRecord,
        };
    endsOf = { tick: s.tick, runs: s.runs, ends };
  }
  return endsOf.ends;
}

// The runs of a todo the page holds going.
export function runningOf(s: State, todoId: number): string[] {
  return Object.values(s.runs).flatMap((r) => (r.todoId === todoId && r.status === 'running' ? [r.taskId] : []));
}

// The runs in the execution panel, in the order they came. The list is made once per change of
// the runs.
let panelOf: { runs: Record<string, Run>; list: Run[] } = { runs: {}, list: [] };
export function panelRuns(s: State): Run[] {
  if (panelOf.runs !== s.runs) panelOf = { runs: s.runs, list: Object.values(s.runs).filter((r) => r.panel) };
  return panelOf.list;
}

type Listener = () => void;

export class Store {
  private state: State;
  // the state as of the last notification
  private drawn: State;
  private listeners = new Set<Listener>();
  private scheduled = false;
  private afterDrawn: (() => void)[] = [];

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

  // Calls `done` once what has changed so far is drawn (the components' renders included), at
  // once when nothing waits to be drawn.
  afterDraw(done: () => void): void {
    if (this.scheduled) this.afterDrawn.push(done);
    else setTimeout(done, 0);
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const run = () => {
      this.scheduled = false;
      this.drawn = this.state;
      for (const l of [...this.listeners]) l();
      const after = this.afterDrawn;
      this.afterDrawn = [];
      // the components render in a microtask after their listeners: this comes after them
      if (after.length) setTimeout(() => after.forEach((f) => f()), 0);
    };
    if (typeof requestAnimationFrame === 'function' && typeof document !== 'undefined' && !document.hidden) {
      requestAnimationFrame(run);
    } else {
      setTimeout(run, 16);
    }
  }
}

export const store = new Store();
