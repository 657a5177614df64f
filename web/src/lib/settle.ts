// Settling the doubts of the store's rule (model.ts) from the server: a contradiction that no
// source has resolved SETTLE_MS after it arose is asked about, each in one read (the lists for
// the todos' word; a run's record for the run), and the answer is written into the store like
// any other source: the run is going (RUN_HEARD), has ended (RUN_ENDED, from its record, with
// the end of its log when the panel shows it) or has no record (RUN_GONE). A doubt that stays
// with nothing new meanwhile (the runs going while the stream is away, a server that does not
// answer) is asked about again, each time twice as late, up to 16 times SETTLE_MS; news (an end,
// a new connection's Sync) starts its count again. One read per doubt is under way at a time.
import { loadLists } from './lists';
import { doubtKey, doubts, type Doubt } from './model';
import { recordReader } from './recordReader';
import type { RunRecord } from './records';
import type { Store } from './store';

export const SETTLE_MS = 1000;

export interface SettleIo {
  lists(): Promise<void>;
  run(run: Extract<Doubt, { kind: 'run' }>['run'], withLog: boolean): Promise<RunRecord | null>;
}

const defaultIo: SettleIo = { lists: () => loadLists(), run: (run, withLog) => recordReader.run(run, withLog) };

export function settleDoubts(store: Store, io: SettleIo = defaultIo): () => void {
  // each doubt: since when it waits, how often it was asked about with nothing new meanwhile, and
  // the clock of news at its last ask
  const open = new Map<string, { since: number; asks: number; tick: number }>();
  const asking = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let dueAt = Infinity;

  const settle = async (d: Doubt): Promise<void> => {
    if (d.kind === 'lists') return io.lists();
    const { run, withLog } = d;
    const found = await io.run(run, withLog);
    if (found === null) store.dispatch({ type: 'RUN_GONE', taskId: run.taskId });
    else if (found.running) store.dispatch({ type: 'RUN_HEARD', taskId: run.taskId, todoId: run.todoId, recordId: found.recordId });
    else {
      const { success, result, logs, logCount, recordId } = found;
      store.dispatch({
        type: 'RUN_ENDED',
        taskId: run.taskId,
        todoId: run.todoId,
        success,
        result,
        fromRecord: true,
        recordId,
        ...(withLog ? { logs, logCount } : {}),
      });
      // marked for the browser tests and benchmarks, which report how the page learnt of an end
      performance.mark('zub:end-record', { detail: { todoId: run.todoId, taskId: run.taskId } });
    }
  };

  const look = () => {
    const now = Date.now();
    const { tick, synced } = store.get();
    for (const o of open.values()) if (o.asks > 0 && o.tick !== tick) Object.assign(o, { since: now, asks: 0 });
    const found = doubts(store.get(), synced);
    const keys = new Set(found.map(doubtKey));
    for (const key of open.keys()) if (!keys.has(key) && !asking.has(key)) open.delete(key);
    let next = Infinity;
    for (const d of found) {
      const key = doubtKey(d);
      if (asking.has(key)) continue;
      let o = open.get(key);
      if (!o) open.set(key, (o = { since: now, asks: 0, tick }));
      const due = o.since + SETTLE_MS * 2 ** Math.min(o.asks, 4);
      if (due > now) {
        next = Math.min(next, due);
        continue;
      }
      asking.add(key);
      const mine = o;
      mine.asks++;
      mine.tick = tick;
      settle(d)
        .catch(() => {
          // asked about again later
        })
        .finally(() => {
          asking.delete(key);
          mine.since = Date.now();
          look();
        });
    }
    if (next < dueAt) {
      if (timer) clearTimeout(timer);
      dueAt = next;
      timer = setTimeout(() => {
        timer = null;
        dueAt = Infinity;
        look();
      }, next - now);
    }
  };
  const unsubscribe = store.subscribe(look);
  look();
  return () => {
    unsubscribe();
    if (timer) clearTimeout(timer);
  };
}
