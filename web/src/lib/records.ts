// Reading execution records. A record carries its run's whole log, megabytes after a chatty
// run, and reading that answer holds whichever thread reads it; so the page reads records
// through recordReader.ts, which does it in a worker: what reaches the page is the records
// without their logs, and a log only when one is opened, as entries. Every answer is read
// without its logs whole (leanAnswer.ts): a log is read only when it is wanted, and an ended
// run's log only for its count and last entries.
import { ApiError, fromText, query, reach, read } from './api';
import { LOG_TAIL } from './logText';
import { LeanAnswer, LeanReader } from './leanAnswer';
import type { ExecutionRecord, ExecutionRecordsPage, ParsedLogEntry } from './types';

// What the page asks for.
export type RecordRead =
  // a page of a todo's records; `withSessions`: the other records of the page's agent sessions too
  // `logsOf`: runs the page shows running, whose log's end it takes when the page says they ended
  | { kind: 'page'; todoId: number; page: number; limit: number; withSessions: boolean; logsOf?: string[] }
  // a read not wanted any more (by its number, recordReader.ts): its answer is no longer read
  | { kind: 'cancel'; seq: number }
  // one record's log
  | { kind: 'log'; id: number }
  // the records still running
  | { kind: 'running' };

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

// An answer of records, read without their logs whole: its value, and the answer to read a
// record's log from (by the record's `logs`, see leanAnswer.ts).
async function fetchRecords<T>(path: string, signal?: AbortSignal): Promise<{ data: T; answer: LeanAnswer }> {
  let answer: LeanAnswer | null = null;
  const data = await read<T>(fetch(path, { signal }), true, (text) => {
    const parsed = LeanAnswer.parse(text, LOG_TAIL);
    answer = parsed.answer;
    return parsed.value;
  });
  return { data, answer: answer! };
}

function runRecord(r: ExecutionRecord, answer: LeanAnswer): RunRecord {
  if (r.status === 'running') return { recordId: r.id, running: true };
  return { recordId: r.id, running: false, success: r.status === 'success', result: r.result ?? null, ...answer.tail(r.logs) };
}

const notFound = (e: unknown) => e instanceof ApiError && /not found/i.test(e.message);

// How a run stands, from its record: read by id when the page knows it, else found by task id
// among its todo's latest records. Null when there is no such record.
export async function readRun(run: RunOf): Promise<RunRecord | null> {
  if (run.recordId !== undefined) return recordEnd(run.recordId);
  const { data, answer } = await fetchRecords<ExecutionRecordsPage>(`/xyz/execution-records${query({ todo_id: run.todoId, page: 1, limit: 20 })}`);
  const r = data.records.find((x) => x.task_id === run.taskId);
  return r ? runRecord(r, answer) : null;
}

// The start of a record's answer: its id, its todo's id and its status come before its log.
const HEAD = /"data":\{"id":\d+,"todo_id":\d+,"status":"([^"\\]*)"/;
const HEAD_MOST = 4096;

// A run's record, by id, in one read: its status is at the start of the answer, which is
// dropped there while the record says running (its answer carries the whole log so far,
// megabytes for a chatty run); a record that tells an end is read on, once, for its result and
// the end of its log, decoded as it comes. `ending` is called as soon as the start has told
// the end. Null when there is no such record.
export async function recordEnd(id: number, ending?: () => void): Promise<RunRecord | null> {
  const stop = new AbortController();
  // each step marked, for the benchmarks that tell where the time of a run's end goes
  const mark = (what: string) => performance.mark(`zub:rec-${what}`);
  mark('ask');
  try {
    const res = await reach(fetch(`/xyz/execution-records/${id}`, { signal: stop.signal }));
    mark('res');
    if (!res.body) return null;
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    // the answer's log is counted as it arrives: once the last piece is in, little is left to read
    const lean = new LeanReader(LOG_TAIL);
    let head = '';
    let status: string | null = null;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const part = decoder.decode(value, { stream: true });
      if (status === null && head.length < HEAD_MOST) {
        head += part;
        status = HEAD.exec(head)?.[1] ?? null;
        if (status === 'running') return { recordId: id, running: true };
        if (status !== null) {
          mark('head');
          ending?.();
        }
      }
      lean.push(part);
    }
    if (status !== null) mark('body');
    lean.push(decoder.decode());
    // an answer that is not a record's start is read whole too, so an error's message is told
    let answer: LeanAnswer | null = null;
    const r = fromText<ExecutionRecord>(res, lean.whole, true, (t) => {
      const parsed = lean.parse(t);
      answer = parsed.answer;
      return parsed.value;
    });
    const out = runRecord(r, answer!);
    mark('parsed');
    return out;
  } catch (e) {
    if (notFound(e)) return null;
    throw e;
  } finally {
    stop.abort();
  }
}

// The records the server runs now, without their logs.
export async function runningRecords(signal?: AbortSignal): Promise<ExecutionRecord[]> {
  return (await fetchRecords<ExecutionRecord[]>('/xyz/execution-records/running', signal)).data.map(withoutLog);
}

// A record as the page holds it: its log left behind (an empty text).
export function withoutLog(r: ExecutionRecord): ExecutionRecord {
  return r.logs ? { ...r, logs: '' } : r;
}

// One page of a todo's execution records (their logs as the answer holds them, see
// `fetchRecords`; the page's records' logs are read from `answer`). A page loaded by hand also
// holds the other records of the agent sessions on it, without their logs; their look-ups go
// out together, so a page costs one round trip after its own answer however many sessions it
// shows, and none when the page holds every record of the todo.
export async function fetchRecordPage(
  todoId: number,
  page: number,
  limit: number,
  withSessions: boolean,
  signal?: AbortSignal,
): Promise<{ records: ExecutionRecord[]; total: number; answer: LeanAnswer }> {
  const { data: res, answer } = await fetchRecords<ExecutionRecordsPage>(`/xyz/execution-records${query({ todo_id: todoId, page, limit })}`, signal);
  // A session's runs are runs of one todo: when the page holds all of them, none is elsewhere.
  if (!withSessions || res.records.length >= res.total) return { records: res.records, total: res.total, answer };
  const sessions = [...new Set(res.records.map((r) => r.session_id).filter((s): s is string => !!s))];
  // a session that cannot be read leaves the page as it is
  const found = await Promise.all(
    sessions.map((sid) =>
      fetchRecords<ExecutionRecord[]>(`/xyz/execution-records/session/${encodeURIComponent(sid)}`, signal).then(
        (x) => x.data.map(withoutLog),
        () => [] as ExecutionRecord[],
      ),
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
  return { records, total: res.total, answer };
}

// The answer to one read, as recordReader.ts hands it to the page. `signal`: the read is no
// longer wanted.
export async function readRecords(
  ask: Exclude<RecordRead, { kind: 'cancel' }>,
  signal?: AbortSignal,
): Promise<RecordPage | ExecutionRecord[] | ParsedLogEntry[]> {
  switch (ask.kind) {
    case 'page': {
      const res = await fetchRecordPage(ask.todoId, ask.page, ask.limit, ask.withSessions, signal);
      const page: RecordPage = { records: res.records.map(withoutLog), total: res.total };
      // the page's own records come first, the sessions' after them
      for (const r of res.records) {
        if (!r.task_id || r.status === 'running' || !ask.logsOf?.includes(r.task_id) || !/^\d+$/.test(r.logs)) continue;
        page.logs = { ...page.logs, [r.task_id]: res.answer.tail(r.logs) };
      }
      return page;
    }
    case 'log': {
      const { data, answer } = await fetchRecords<ExecutionRecord>(`/xyz/execution-records/${ask.id}`, signal);
      return answer.log(data.logs);
    }
    case 'running':
      return runningRecords(signal);
  }
}
