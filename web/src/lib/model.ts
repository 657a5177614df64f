// The page's one model of runs, as pure functions over what the store holds: where a stretch of
// a run's log goes, the one rule that says how each todo stands, and the doubts that rule
// leaves for the server to settle (settle.ts).
//
// Every source writes into the store: the stream (Sync, Started, Output, Finished), record
// reads, the todo list and the answers to the page's own writes. The rule, per todo:
//   1. a run of it the page knows to be going: running;
//   2. else the latest end of one of its runs that the page learnt after the server's word on
//      the todo was asked for: that end (completed or failed);
//   3. else a word that names a run the page knows to have ended (the server has not taken that
//      end yet, as with a stopped run whose agent is still going): that end;
//   4. else the server's word.
// A run is going from the first source that says so until its end, whatever says it later: a
// Sync, a page of records or a todo list asked before the end never brings it back.
//
// What no source confirms is a doubt, settled by asking the server (settle.ts): a todo whose
// word is older than a failed end of its runs, or names a run that has ended (the lists are read
// again); a todo whose word names a run the page does not know, a run the page holds going that
// the stream's latest connection did not list or tell of (every run going, while the stream is
// away), and an ended run in the panel whose end came without the end of its log (the run's
// record is read).
//
// Plain functions; the store calls them inside its reducer.
import { LOG_TAIL } from './logText';
import type { ParsedLogEntry, Run, Todo } from './types';

// Past LOG_TAIL, a little more is let in before the front is cut, so the cut is not made for
// every batch.
const LOG_SLACK = 1000;

// A run with `entries` placed in its log, the first at place `from`: entries it holds already are
// left out, and a gap before them (entries the stream left out) starts the log shown afresh
// after it, so the log shown is always one unbroken stretch that ends at the last entry known.
// Entries without a place (lines the server shows and does not store, as a run's first and last
// lines) are shown at the end and not counted: the count is the record's. The list grows in place
// (a copy per batch would cost quadratic time over a long run); the run is a new object, so
// whoever watches it sees the change. An ended run takes no more: its output came before its end.
export function placeEntries(run: Run, from: number | undefined, entries: ParsedLogEntry[]): Run {
  if (run.status === 'finished') return run;
  const count = run.logCount;
  if (from === undefined) return entries.length ? grown(run, entries, 0, count) : run;
  const first = from;
  const end = first + entries.length;
  if (end <= count) return run;
  if (first > count || end - count >= LOG_TAIL) {
    const logs = entries.slice(-LOG_TAIL);
    return { ...run, logs, logCount: end, logCut: run.logCut + run.logs.length };
  }
  return grown(run, entries, count - first, end);
}

// The run with entries from `skip` on added at the end of its log, which then counts `count`.
function grown(run: Run, entries: ParsedLogEntry[], skip: number, count: number): Run {
  let logs = run.logs;
  for (let i = skip; i < entries.length; i++) logs.push(entries[i]);
  let cut = 0;
  if (logs.length > LOG_TAIL + LOG_SLACK) {
    cut = logs.length - LOG_TAIL;
    logs = logs.slice(cut);
  }
  return { ...run, logs, logCount: count, logCut: run.logCut + cut };
}

// A run's log replaced by the end of its record's log: its last entries and how many it holds.
export function withRecordLog(run: Run, logs: ParsedLogEntry[], count = logs.length): Run {
  const kept = logs.slice(-LOG_TAIL);
  return { ...run, logs: kept, logCount: Math.max(count, kept.length), logCut: run.logCut + run.logs.length, logShort: false };
}

// What the rule reads of the store.
export interface Known {
  // the server's word on each todo, and the page's clock of news when it was asked for
  said: Todo[];
  saidAt: Record<number, number>;
  runs: Record<string, Run>;
}

interface OfTodo {
  going?: Run;
  // the end learnt last
  latest?: Run;
}

function byTodo(runs: Record<string, Run>): Map<number, OfTodo> {
  const map = new Map<number, OfTodo>();
  for (const r of Object.values(runs)) {
    let of = map.get(r.todoId);
    if (!of) map.set(r.todoId, (of = {}));
    if (r.status === 'running') of.going ??= r;
    else if (r.endTick !== undefined && (of.latest?.endTick ?? -1) < r.endTick) of.latest = r;
  }
  return map;
}

const iso = (ms: number | undefined) => new Date(ms ?? Date.now()).toISOString();

function endStatus(r: Run): string {
  return r.success ? 'completed' : 'failed';
}

// How a todo stands, by the rule above: its status and when it last changed.
function standing(t: Todo, asked: number, of: OfTodo | undefined, runs: Record<string, Run>): { status: string; at: string } {
  if (of?.going) return { status: 'running', at: t.status === 'running' ? t.updated_at : iso(of.going.startedAt) };
  const latest = of?.latest;
  if (latest && latest.endTick! > asked) return { status: endStatus(latest), at: iso(latest.finishedAt) };
  const named = t.status === 'running' && t.task_id ? runs[t.task_id] : undefined;
  if (named?.status === 'finished' && named.success !== undefined) return { status: endStatus(named), at: iso(named.finishedAt) };
  return { status: t.status, at: t.updated_at };
}

// The todos as the page shows them. A todo shown as before keeps its object (`shown` holds the
// list shown before), so a row that did not change is not drawn again.
export function shownTodos(k: Known, shown: Todo[]): Todo[] {
  const of = byTodo(k.runs);
  const before = new Map(shown.map((t) => [t.id, t]));
  return k.said.map((t) => {
    const { status, at } = standing(t, k.saidAt[t.id] ?? 0, of.get(t.id), k.runs);
    if (status === t.status && at === t.updated_at) return t;
    const old = before.get(t.id);
    if (old && old !== t && old.status === status && old.updated_at === at && sameBut(old, t)) return old;
    return { ...t, status, updated_at: at };
  });
}

// Whether a todo shown is the server's `t` with another status and time.
function sameBut(shown: Todo, t: Todo): boolean {
  for (const key of Object.keys(t) as (keyof Todo)[]) if (key !== 'status' && key !== 'updated_at' && shown[key] !== t[key]) return false;
  return true;
}

// Whether a run of the todo is going, as the page knows it.
export function runsNow(runs: Record<string, Run>, todoId: number): boolean {
  for (const r of Object.values(runs)) if (r.todoId === todoId && r.status === 'running') return true;
  return false;
}

// A run the server is asked about, by its record (by id when known, else among its todo's).
export interface RunOf {
  taskId: string;
  todoId: number;
  recordId?: number;
}

export type Doubt =
  // the todo list is read again
  | { kind: 'lists' }
  // the run's record is read; `withLog`: with the end of its log (the panel shows the run)
  | { kind: 'run'; run: RunOf; withLog: boolean };

// The doubts the store leaves; `synced`: the number of the stream's connection whose Sync the
// page has, 0 while there is none.
export function doubts(k: Known, synced: number): Doubt[] {
  const of = byTodo(k.runs);
  const found: Doubt[] = [];
  let lists = false;
  for (const t of k.said) {
    const latest = of.get(t.id)?.latest;
    // a failed end may stand otherwise on the server (a stopped run's todo is cancelled)
    if (latest && latest.endTick! > (k.saidAt[t.id] ?? 0) && !latest.success) lists = true;
    if (t.status !== 'running' || !t.task_id) continue;
    const named = k.runs[t.task_id];
    if (!named) found.push({ kind: 'run', run: { taskId: t.task_id, todoId: t.id }, withLog: false });
    else if (named.status === 'finished') lists = true;
  }
  for (const r of Object.values(k.runs)) {
    if ((r.status === 'running' && (r.heard !== synced || !synced)) || (r.status === 'finished' && r.panel && r.logShort))
      found.push({ kind: 'run', run: { taskId: r.taskId, todoId: r.todoId, recordId: r.recordId }, withLog: r.panel });
  }
  if (lists) found.push({ kind: 'lists' });
  return found;
}

export function doubtKey(d: Doubt): string {
  return d.kind === 'lists' ? 'lists' : `run:${d.run.taskId}`;
}
