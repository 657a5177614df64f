// Reading execution records. A record carries its run's whole log, megabytes after a chatty
// run, and reading that answer holds whichever thread reads it; so the page reads records
// through recordReader.ts, which does it in a worker: what reaches the page is the records
// without their logs, and a log only when one is opened, as entries.
import { ApiError, api, reach } from './api';
import { LOG_TAIL, parseLogs } from './logText';
import type { ExecutionRecord, ParsedLogEntry } from './types';

// What the page asks for.
export type RecordRead =
  // a page of a todo's records; `withSessions`: the other records of the page's agent sessions too
  // `logsOf`: runs the page shows running, whose log's end it takes when the page says they ended
  | { kind: 'page'; todoId: number; page: number; limit: number; withSessions: boolean; logsOf?: string[] }
  // one record's log
  | { kind: 'log'; id: number }
  // the records still running
  | { kind: 'running' }
  // how one run stands, from its record
  | { kind: 'run'; run: RunOf };

// A run, as the page follows it: its task, its todo and, when known, its record.
export interface RunOf {
  taskId: string;
  todoId: number;
  recordId?: number;
}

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

function logOf(r: ExecutionRecord): RunLog {
  const all = parseLogs(r.logs);
  return { logs: all.slice(-LOG_TAIL), logCount: all.length };
}

function runRecord(r: ExecutionRecord): RunRecord {
  if (r.status === 'running') return { recordId: r.id, running: true };
  return { recordId: r.id, running: false, success: r.status === 'success', result: r.result ?? null, ...logOf(r) };
}

// How a run stands, from its record: read by id when the page knows it, else found by task id
// among its todo's latest records. Null when there is no such record.
export async function readRun(run: RunOf): Promise<RunRecord | null> {
  if (run.recordId !== undefined) {
    try {
      return runRecord(await api.getExecutionRecord(run.recordId));
    } catch (e) {
      if (e instanceof ApiError && /not found/i.test(e.message)) return null;
      throw e;
    }
  }
  const page = await api.getExecutionRecords(run.todoId, 1, 20);
  const r = page.records.find((x) => x.task_id === run.taskId);
  return r ? runRecord(r) : null;
}

// The start of a record's answer: its id, its todo's id and its status come before its log.
const HEAD = /"data":\{"id":\d+,"todo_id":\d+,"status":"([^"\\]*)"/;
const HEAD_MOST = 4096;

// A record's status, read from the start of its answer, which is then dropped: a running
// record's answer carries its whole log, megabytes for a chatty run. Null when the answer
// does not start as a record's (none with that id).
export async function recordStatus(id: number): Promise<string | null> {
  const stop = new AbortController();
  try {
    const res = await reach(fetch(`/xyz/execution-records/${id}`, { signal: stop.signal }));
    if (!res.body) return null;
    const reader = res.body.getReader();
    const text = new TextDecoder();
    let head = '';
    while (head.length < HEAD_MOST) {
      const { value, done } = await reader.read();
      if (done) break;
      head += text.decode(value, { stream: true });
      const m = HEAD.exec(head);
      if (m) return m[1];
    }
    return null;
  } finally {
    stop.abort();
  }
}

// A record as the page holds it: its log left behind (an empty text).
export function withoutLog(r: ExecutionRecord): ExecutionRecord {
  return r.logs ? { ...r, logs: '' } : r;
}

// One page of a todo's execution records. A page loaded by hand also holds the other records
// of the agent sessions on it; their look-ups go out together, so a page costs one round trip
// after its own answer however many sessions it shows, and none when the page holds every
// record of the todo.
export async function fetchRecordPage(todoId: number, page: number, limit: number, withSessions: boolean): Promise<RecordPage> {
  const res = await api.getExecutionRecords(todoId, page, limit);
  // A session's runs are runs of one todo: when the page holds all of them, none is elsewhere.
  if (!withSessions || res.records.length >= res.total) return { records: res.records, total: res.total };
  const sessions = [...new Set(res.records.map((r) => r.session_id).filter((s): s is string => !!s))];
  // a session that cannot be read leaves the page as it is
  const found = await Promise.all(sessions.map((sid) => api.getRecordsBySession(sid).catch(() => [] as ExecutionRecord[])));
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

// The answer to one read, as recordReader.ts hands it to the page.
export async function readRecords(ask: RecordRead): Promise<RecordPage | RunRecord | null | ExecutionRecord | ExecutionRecord[] | ParsedLogEntry[]> {
  switch (ask.kind) {
    case 'page': {
      const res = await fetchRecordPage(ask.todoId, ask.page, ask.limit, ask.withSessions);
      const page: RecordPage = { records: res.records.map(withoutLog), total: res.total };
      for (const r of res.records) {
        if (!r.task_id || r.status === 'running' || !ask.logsOf?.includes(r.task_id)) continue;
        page.logs = { ...page.logs, [r.task_id]: logOf(r) };
      }
      return page;
    }
    case 'run':
      return readRun(ask.run);
    case 'log':
      return parseLogs((await api.getExecutionRecord(ask.id)).logs);
    case 'running':
      return (await api.getRunningRecords()).map(withoutLog);
  }
}
