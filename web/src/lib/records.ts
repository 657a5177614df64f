// One page of a todo's execution records. A page loaded by hand also holds the other records
// of the agent sessions on it; their look-ups go out together, so a page costs one round trip
// after its own answer however many sessions it shows, and none when the page holds every
// record of the todo.
import { api } from './api';
import type { ExecutionRecord } from './types';

export async function fetchRecordPage(
  todoId: number,
  page: number,
  limit: number,
  withSessions: boolean,
): Promise<{ records: ExecutionRecord[]; total: number }> {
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
