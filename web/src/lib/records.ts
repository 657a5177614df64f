// Reading execution records. A record's log is megabytes after a chatty run, of which the page
// draws at most the last LOG_TAIL entries (the execution panel) and often none (the cards, the
// running list): every read asks the server for only the entries it draws (`log_tail`), and
// the count the page shows is the record's `log_count`, the number of all its entries. The
// whole log is read only where it is shown whole (a card's opened log, its export). The reads
// run in a worker (recordReader.ts), so no answer is read on the page's main thread.
import { ApiError, query, read } from './api';
import { LOG_TAIL, parseLogs } from './logText';
import type { RunOf } from './model';
import type { ExecutionRecord, ExecutionRecordsPage, ParsedLogEntry } from './types';

export type { RunOf };

// What the page asks for.
export type RecordRead =
  // a page of a todo's records; `withSessions`: the other records of the page's agent sessions too
  // `logsOf`: runs the page shows running, whose log's end it takes when the page says they ended
  | { kind: 'page'; todoId: number; page: number; limit: number; withSessions: boolean; logsOf?: string[] }
  // one record's whole log
  | { kind: 'log'; id: number }
  // the records still running
  | { kind: 'running' }
  // how a run stands by its record; `withLog`: an ended run's with the end of its log
  | { kind: 'run'; run: RunOf; withLog: boolean };

// A run's log as its record holds it: the last entries and how many there are in all.
export interface RunLog {
  logs: ParsedLogEntry[];
  logCount: number;
}

// How a run stands by its record: still running, or its end with the end of its log.
export type RunRecord = { recordId: number; running: true } | ({ recordId: number; running: false; success: boolean; result: string | null } & RunLog);

export interface RecordPage {
  records: ExecutionRecord[];
  total: number;
  // for the runs asked about that the page shows ended, the end of their logs, by task id
  logs?: Record<string, RunLog>;
}

// The URL of a record read that carries the last `tail` entries of each log (none for 0).
export function tailed(path: string, tail: number, params: Record<string, string | number | undefined> = {}): string {
  return `${path}${query({ ...params, log_tail: tail })}`;
}

function get<T>(path: string, signal?: AbortSignal): Promise<T> {
  return read<T>(fetch(path, { signal }));
}

// The end of a record's log as an answer with `log_tail` carries it: its entries, and the count
// of all of them (a server that leaves `log_count` out sent the whole log).
export function logOf(r: Pick<ExecutionRecord, 'logs' | 'log_count'>): RunLog {
  const logs = parseLogs(r.logs);
  const kept = logs.length > LOG_TAIL ? logs.slice(-LOG_TAIL) : logs;
  return { logs: kept, logCount: typeof r.log_count === 'number' ? r.log_count : logs.length };
}

function runRecord(r: ExecutionRecord): RunRecord {
  if (r.status === 'running') return { recordId: r.id, running: true };
  return { recordId: r.id, running: false, success: r.status === 'success', result: r.result ?? null, ...logOf(r) };
}

const notFound = (e: unknown) => e instanceof ApiError && /not found/i.test(e.message);

// A record with the end of its log (the entries the execution panel draws).
async function recordWithTail(id: number, signal?: AbortSignal): Promise<RunRecord | null> {
  return readRun({ taskId: '', todoId: 0, recordId: id }, true, signal);
}

// How a run stands, from its record: read by id when the page knows it, else found by task id
// among its todo's latest records; an ended run's with the end of its log when `withLog`. Null
// when there is no such record.
export async function readRun(run: RunOf, withLog: boolean, signal?: AbortSignal): Promise<RunRecord | null> {
  let id = run.recordId;
  if (id === undefined) {
    const page = await get<ExecutionRecordsPage>(tailed('/xyz/execution-records', 0, { todo_id: run.todoId, page: 1, limit: 20 }), signal);
    const r = page.records.find((x) => x.task_id === run.taskId);
    if (!r) return null;
    if (r.status === 'running' || !withLog) return runRecord(r);
    id = r.id;
  }
  try {
    return runRecord(await get<ExecutionRecord>(tailed(`/xyz/execution-records/${id}`, withLog ? LOG_TAIL : 0), signal));
  } catch (e) {
    if (notFound(e)) return null;
    throw e;
  }
}

// The records the server runs now, without their logs.
export function runningRecords(signal?: AbortSignal): Promise<ExecutionRecord[]> {
  return get<ExecutionRecord[]>(tailed('/xyz/execution-records/running', 0), signal);
}

// One page of a todo's execution records, without their logs. A page loaded by hand also holds
// the other records of the agent sessions on it; their look-ups go out together, so a page costs
// one round trip after its own answer however many sessions it shows, and none when the page
// holds every record of the todo.
export async function fetchRecordPage(
  todoId: number,
  page: number,
  limit: number,
  withSessions: boolean,
  signal?: AbortSignal,
): Promise<{ records: ExecutionRecord[]; total: number }> {
  const res = await get<ExecutionRecordsPage>(tailed('/xyz/execution-records', 0, { todo_id: todoId, page, limit }), signal);
  // A session's runs are runs of one todo: when the page holds all of them, none is elsewhere.
  if (!withSessions || res.records.length >= res.total) return { records: res.records, total: res.total };
  const sessions = [...new Set(res.records.map((r) => r.session_id).filter((s): s is string => !!s))];
  // a session that cannot be read leaves the page as it is
  const found = await Promise.all(
    sessions.map((sid) =>
      get<ExecutionRecord[]>(tailed(`/xyz/execution-records/session/${encodeURIComponent(sid)}`, 0), signal).catch(() => [] as ExecutionRecord[]),
    ),
  );
  const have = new Set(res.records.map((r) => r.id));
  const records = [...res.records];
  for (const list of found) {
    for (const r of list) {
      if (!have.has(r.id)) {
        have.add(r.id);
        records.push(r);
      }
    }
  }
  return { records, total: res.total };
}

// The answer to one read, as recordReader.ts hands it to the page. `signal`: the read is no
// longer wanted.
export async function readRecords(ask: RecordRead, signal?: AbortSignal): Promise<RecordPage | ExecutionRecord[] | ParsedLogEntry[] | RunRecord | null> {
  switch (ask.kind) {
    case 'page': {
      const res = await fetchRecordPage(ask.todoId, ask.page, ask.limit, ask.withSessions, signal);
      const page: RecordPage = { records: res.records, total: res.total };
      // the runs the page shows running that the page of records says ended: the end of their
      // logs, read together (the page's own records come first, the sessions' after them)
      const ended = res.records.filter((r) => r.task_id && r.status !== 'running' && ask.logsOf?.includes(r.task_id));
      const tails = await Promise.all(ended.map((r) => recordWithTail(r.id, signal).catch(() => null)));
      ended.forEach((r, i) => {
        const t = tails[i];
        if (t && !t.running) page.logs = { ...page.logs, [r.task_id!]: { logs: t.logs, logCount: t.logCount } };
      });
      return page;
    }
    case 'log':
      return parseLogs((await get<ExecutionRecord>(`/xyz/execution-records/${ask.id}`, signal)).logs);
    case 'running':
      return runningRecords(signal);
    case 'run':
      return readRun(ask.run, ask.withLog, signal);
  }
}
