// What the event stream's worker holds for the page until the page is ready for more, read from
// the server's messages. The stream is asked for its events as lines (`lines=1`: each message
// holds the events the server had ready at once, one per line), for each Output event's place in
// its run's log (`positions=1`), and for a run's output coalesced by the server while this
// client is behind on it (`output_tail`: its last entries only; the places tell what was left
// out, so the "Skipped" count that comes with them is not needed). The worker reads each
// message with one JSON.parse and keeps:
//   - each run's output as one unbroken stretch of entries (its last TAIL at most) with the
//     place of the first: the page puts it where it belongs in the run's log, so an entry it
//     holds already (a Sync's tail repeated by the output after it) is never shown twice;
//   - the latest statistics and progress of each run;
//   - every other event (Sync, Started, Finished) in its place, the output and statistics that
//     came before it handed over before it.
// So what waits is bounded however far behind the page is, and a run's start or end waits for
// no output. Plain data, used by one worker at a time.
import { parseLogs } from './logText';
import type { SyncTask } from './store';
import type { ExecEvent, ParsedLogEntry } from './types';

// The most entries of a run's log the stream brings at once: a Sync's tail of each log, and the
// output that waits here for the page.
export const TAIL = 2000;

export type StreamItem =
  | { kind: 'sync'; tasks: SyncTask[] }
  // `from`: the place of the first entry in the run's log; none for a line the server shows and
  // does not store
  | { kind: 'output'; taskId: string; from?: number; entries: ParsedLogEntry[] }
  | { kind: 'event'; event: ExecEvent };

// The events of one message (one per line), read; a message that does not read as a whole is
// read line by line, and a line that does not read is left out.
export function readMessage(message: string): unknown[] {
  const lines = message.split('\n').filter((l) => l !== '');
  try {
    return JSON.parse(`[${lines.join(',')}]`) as unknown[];
  } catch {
    return lines.flatMap((l) => {
      try {
        return [JSON.parse(l) as unknown];
      } catch {
        return [];
      }
    });
  }
}

// A running task as the Sync lists it: the last TAIL entries of its log and where they stand
// (a server that leaves `log_count` out sent the whole log).
function syncTask(t: { task_id: string; todo_id: number; todo_title: string; executor: string; logs?: unknown; log_count?: unknown }): SyncTask {
  const all = typeof t.logs === 'string' ? parseLogs(t.logs) : [];
  const entries = all.length > TAIL ? all.slice(-TAIL) : all;
  const count = typeof t.log_count === 'number' ? Math.max(t.log_count, all.length) : all.length;
  return { taskId: t.task_id, todoId: t.todo_id, todoTitle: t.todo_title, executor: t.executor, from: count - entries.length, entries };
}

type Output = Extract<StreamItem, { kind: 'output' }>;

export class StreamQueue {
  private items: StreamItem[] = [];
  // since the last Sync, Started or Finished: each run's stretch of output, and where its latest
  // statistics and progress wait
  private outputs = new Map<string, Output>();
  private latest = new Map<string, number>();
  private events = 0;

  get length(): number {
    return this.items.length;
  }

  // A Sync, Started or Finished waits: the page is given it as soon as it is ready.
  get urgent(): boolean {
    return this.events > 0;
  }

  push(value: unknown): void {
    if (!value || typeof value !== 'object') return;
    const ev = value as ExecEvent | { type: 'Skipped'; task_id: string };
    switch (ev.type) {
      case 'Output':
        if (typeof ev.task_id === 'string' && ev.entry) this.output(ev.task_id, typeof ev.position === 'number' ? ev.position : undefined, ev.entry);
        return;
      case 'Skipped':
        return;
      case 'ExecutionStats':
      case 'TodoProgress': {
        const key = `${ev.type}:${ev.task_id}`;
        const at = this.latest.get(key);
        if (at === undefined) {
          this.latest.set(key, this.items.length);
          this.items.push({ kind: 'event', event: ev });
        } else this.items[at] = { kind: 'event', event: ev };
        return;
      }
      case 'Sync':
        this.items.push({ kind: 'sync', tasks: (Array.isArray(ev.tasks) ? ev.tasks : []).filter((t) => typeof t?.task_id === 'string').map(syncTask) });
        break;
      default:
        this.items.push({ kind: 'event', event: ev });
    }
    // what comes after it waits after it
    this.outputs.clear();
    this.latest.clear();
    this.events++;
  }

  // Everything waiting, in its order.
  take(): StreamItem[] {
    const items = this.items;
    this.items = [];
    this.outputs.clear();
    this.latest.clear();
    this.events = 0;
    return items;
  }

  // `at` undefined: a line the server shows and does not store, a stretch of its own
  private output(taskId: string, at: number | undefined, entry: ParsedLogEntry): void {
    const stretch = this.outputs.get(taskId);
    if (at === undefined) {
      this.outputs.delete(taskId);
      this.items.push({ kind: 'output', taskId, entries: [entry] });
      return;
    }
    if (stretch && at === stretch.from! + stretch.entries.length) {
      stretch.entries.push(entry);
      // cut back to TAIL once twice that waits, so a cut costs little per entry
      if (stretch.entries.length > 2 * TAIL) {
        const cut = stretch.entries.length - TAIL;
        stretch.entries = stretch.entries.slice(cut);
        stretch.from! += cut;
      }
      return;
    }
    const fresh: Output = { kind: 'output', taskId, from: at, entries: [entry] };
    this.outputs.set(taskId, fresh);
    this.items.push(fresh);
  }
}
