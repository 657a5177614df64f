// Reading execution records. A record carries its run's whole log, megabytes after a chatty
// run, and reading that answer holds whichever thread reads it; so the page reads records
// through recordReader.ts, which does it in a worker: what reaches the page is the records
// without their logs, and a log only when one is opened, as entries.
import { api } from './api';
import { parseLogs } from './logText';
import type { ExecutionRecord, ParsedLogEntry } from './types';

// What the page asks for.
export type RecordRead =
  // a page of a todo's records; `withSessions`: the other records of the page's agent sessions too
  | { kind: 'page'; todoId: number; page: number; limit: number; withSessions: boolean }
  // one record's log
  | { kind: 'log'; id: number }
  // the records still running
  | { kind: 'running' };

export interface RecordPage {
  records: ExecutionRecord[];
  total: number;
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
export async function readRecords(ask: RecordRead): Promise<RecordPage | ExecutionRecord | ExecutionRecord[] | ParsedLogEntry[]> {
  switch (ask.kind) {
    case 'page': {
      const res = await fetchRecordPage(ask.todoId, ask.page, ask.limit, ask.withSessions);
      return { records: res.records.map(withoutLog), total: res.total };
    }
    case 'log':
      return parseLogs((await api.getExecutionRecord(ask.id)).logs);
    case 'running':
      return (await api.getRunningRecords()).map(withoutLog);
  }
}
