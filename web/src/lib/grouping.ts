// Records grouped by agent session: a record without a session is a group of its own; inside
// a group oldest first; groups ordered by the start of their last record, newest first.
import type { ExecutionRecord } from './types';

export interface RecordGroup {
  sessionId: string | null;
  records: ExecutionRecord[];
}

function startOf(r: ExecutionRecord): number {
  const t = Date.parse(r.started_at);
  return Number.isNaN(t) ? 0 : t;
}

export function groupBySession(records: ExecutionRecord[]): RecordGroup[] {
  const groups: RecordGroup[] = [];
  const bySession = new Map<string, RecordGroup>();
  for (const r of records) {
    if (r.session_id) {
      let g = bySession.get(r.session_id);
      if (!g) {
        g = { sessionId: r.session_id, records: [] };
        bySession.set(r.session_id, g);
        groups.push(g);
      }
      g.records.push(r);
    } else {
      groups.push({ sessionId: null, records: [r] });
    }
  }
  for (const g of groups) g.records.sort((a, b) => startOf(a) - startOf(b) || a.id - b.id);
  const last = (g: RecordGroup) => startOf(g.records[g.records.length - 1]);
  return groups.sort((a, b) => last(b) - last(a));
}
