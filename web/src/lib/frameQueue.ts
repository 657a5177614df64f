// The frames the event stream's worker holds for the page, in their order, handed over all at
// once when the page is ready for more. A chatty run sends more output than a page on a busy
// machine can take, and no one reads thousands of lines a second: of each run's output waiting
// here only the last TAIL entries are kept, the ones before them replaced by one "Skipped" frame
// that counts them (the page counts the log's entries; the record has them all). So a batch is
// bounded however far the page is behind, and the end of a run, like any other frame, waits at
// most one batch. A Sync's logs are handed over as output too (splitSync). The worker reads each
// batch before it hands it over (readBatch).
//
// Plain data, used by one worker at a time.
import { parseLogs } from './logText';
import type { ParsedLogEntry } from './types';

// Frames start so (the server writes the type first, then the task id).
export const OUTPUT = '{"type":"Output"';
const OUTPUT_TASK = `${OUTPUT},"task_id":`;
const SKIPPED = '{"type":"Skipped"';
// a run's statistics, sent every few entries of its output
const STATS = '{"type":"ExecutionStats"';
const SYNC = '{"type":"Sync"';

// The events of one message of the stream, asked for as lines (`lines=1`): one event's JSON per
// line, and an event's JSON never holds a line break.
export function messageEvents(message: string): string[] {
  return message.split('\n');
}

// The most output entries of one run in a batch.
export const TAIL = 2000;

const FINISHED_TASK = '{"type":"Finished","task_id":';

function taskIdAfter(frame: string, prefix: string): string | null {
  if (!frame.startsWith(prefix)) return null;
  const start = prefix.length;
  const end = frame.indexOf('"', start + 1);
  return end > start && frame[start] === '"' ? frame.slice(start + 1, end) : null;
}

// The task id of an Output frame as the server writes it (null for any other frame).
function outputTaskId(frame: string): string | null {
  return taskIdAfter(frame, OUTPUT_TASK);
}

// The task id of a frame of a run's output, its count of output left out, or its end (null for
// any other frame).
export function runFrameTaskId(frame: string): string | null {
  return taskIdAfter(frame, OUTPUT_TASK) ?? taskIdAfter(frame, `${SKIPPED},"task_id":`) ?? taskIdAfter(frame, FINISHED_TASK);
}

// How old an Output frame's entry is at `now` (ms), by the time the server stamped it; 0 when
// its time cannot be read. The entry's member is found by its name: inside a string every quote
// is escaped, so no text of the entry reads as it.
export function outputAge(frame: string, now: number): number {
  const at = frame.lastIndexOf('"timestamp":"');
  if (at < 0) return 0;
  const from = at + 13;
  const t = Date.parse(frame.slice(from, frame.indexOf('"', from)));
  return Number.isNaN(t) ? 0 : Math.max(0, now - t);
}

export function isFinished(frame: string): boolean {
  return frame.startsWith(FINISHED_TASK);
}

export function isSync(frame: string): boolean {
  return frame.startsWith(SYNC);
}

export function skippedFrame(taskId: string, count: number): string {
  return `${SKIPPED},"task_id":${JSON.stringify(taskId)},"count":${count}}`;
}

function skippedOf(frame: string): { taskId: string; count: number } | null {
  if (!frame.startsWith(SKIPPED)) return null;
  const v = JSON.parse(frame) as { task_id: string; count: number };
  return { taskId: v.task_id, count: v.count };
}

function outputFrame(taskId: string, entry: unknown): string {
  return `${OUTPUT_TASK}${JSON.stringify(taskId)},"entry":${JSON.stringify(entry)}}`;
}

// A Sync carries the last entries of each running task's log (the stream is asked for TAIL of
// them) and the count of all: drawn in one piece with the Sync, a log would hold the page at
// once. So it is handed over as the Sync with empty logs, followed, for each task, by a Skipped
// frame for the entries before its last `tail` ones and by those as Output frames; a log that
// is not a list counts as empty. A frame that does not read as a Sync is kept as it is.
export function splitSync(frame: string, tail = TAIL): string[] {
  if (!frame.startsWith(SYNC)) return [frame];
  let sync: { tasks?: { task_id?: unknown; logs?: unknown; log_count?: unknown }[] };
  try {
    sync = JSON.parse(frame) as typeof sync;
  } catch {
    return [frame];
  }
  if (!Array.isArray(sync?.tasks)) return [frame];
  const after: string[] = [];
  for (const task of sync.tasks) {
    if (typeof task?.task_id !== 'string' || typeof task.logs !== 'string') continue;
    const all = parseLogs(task.logs);
    const logs = all.length > tail ? all.slice(-tail) : all;
    // a server that leaves the count out sent the whole log
    const count = typeof task.log_count === 'number' ? Math.max(task.log_count, all.length) : all.length;
    const left = count - logs.length;
    if (left > 0) after.push(skippedFrame(task.task_id, left));
    for (const entry of logs) after.push(outputFrame(task.task_id, entry));
    task.logs = '[]';
    delete task.log_count;
  }
  return [JSON.stringify(sync), ...after];
}

// What the page takes from the stream in one batch, read here so the page's main thread parses
// nothing: each run of one task's output entries (with the count of its output left out before
// them), and any other event in its place, in the frames' order.
export type BatchItem = { kind: 'output'; taskId: string; entries: ParsedLogEntry[]; skipped: number } | { kind: 'event'; event: { type?: unknown } };

// Reads a batch of frame texts with one JSON.parse; a batch that does not parse as a whole goes
// frame by frame, and a frame that does not parse (or is not an object) is left out alone.
export function readBatch(frames: string[]): BatchItem[] {
  let events: unknown[];
  try {
    events = JSON.parse(`[${frames.join(',')}]`) as unknown[];
  } catch {
    events = frames.map((f) => {
      try {
        return JSON.parse(f) as unknown;
      } catch {
        return null;
      }
    });
  }
  const items: BatchItem[] = [];
  let run: Extract<BatchItem, { kind: 'output' }> | null = null;
  for (const v of events) {
    if (!v || typeof v !== 'object') continue;
    const ev = v as { type?: unknown; task_id?: unknown; entry?: ParsedLogEntry; count?: unknown };
    if ((ev.type === 'Output' || ev.type === 'Skipped') && typeof ev.task_id === 'string') {
      if (!run || run.taskId !== ev.task_id) {
        run = { kind: 'output', taskId: ev.task_id, entries: [], skipped: 0 };
        items.push(run);
      }
      if (ev.type === 'Skipped') {
        // entries left out after those gathered: the log shown stays one piece, its tail
        run.skipped += run.entries.length + (typeof ev.count === 'number' ? ev.count : 0);
        run.entries = [];
      } else if (ev.entry) run.entries.push(ev.entry);
      continue;
    }
    run = null;
    items.push({ kind: 'event', event: ev });
  }
  return items;
}

// The server subscribes a new connection to the events before it takes the Sync's snapshot of
// the running tasks, so the output that follows a Sync may begin with the last entries of a
// task's log in it again. Those are left out: a run's first Output after the Sync that is one of
// the Sync's last entries for it, and the ones after it while they go on with that log to its
// end. A first Output that is not among them ends the look for that task.
// An entry as the Sync's log and an Output frame both give it (their members come in different
// orders).
function entryKey(entry: unknown): string {
  const e = (entry ?? {}) as Record<string, unknown>;
  return JSON.stringify([e.timestamp, e.type, e.content, e.tool_name ?? null, e.tool_input_json ?? null]);
}

export class SyncEcho {
  // per task, the keys of the Sync's last entries and the next one expected (-1 before the
  // first Output)
  private tails = new Map<string, { entries: string[]; next: number }>();

  // The frames a Sync was split into (splitSync): each task's last entries are noted.
  synced(frames: string[]): void {
    this.tails.clear();
    for (const f of frames) {
      const id = outputTaskId(f);
      if (id === null) continue;
      const entry = entryKey((JSON.parse(f) as { entry: unknown }).entry);
      const tail = this.tails.get(id);
      if (tail) tail.entries.push(entry);
      else this.tails.set(id, { entries: [entry], next: -1 });
    }
  }

  // Whether an Output frame from the server repeats its task's log in the last Sync.
  echoes(frame: string): boolean {
    if (this.tails.size === 0) return false;
    const id = outputTaskId(frame);
    const tail = id === null ? undefined : this.tails.get(id);
    if (!tail) return false;
    let entry: string;
    try {
      entry = entryKey((JSON.parse(frame) as { entry: unknown }).entry);
    } catch {
      entry = '';
    }
    const at = tail.next < 0 ? tail.entries.lastIndexOf(entry) : tail.next;
    const again = at >= 0 && tail.entries[at] === entry;
    tail.next = at + 1;
    if (!again || tail.next >= tail.entries.length) this.tails.delete(id!);
    return again;
  }
}

// Whether a frame goes to the page as soon as it can: anything but a run's output, its count
// of output left out and its statistics, which may wait for the next batch.
function urgent(frame: string): boolean {
  return !frame.startsWith(OUTPUT) && !frame.startsWith(SKIPPED) && !frame.startsWith(STATS);
}

export class FrameQueue {
  private frames: string[] = [];
  // Output frames waiting, by task
  private outputs = new Map<string, number>();
  // Frames waiting that go as soon as they can (urgent)
  private urgentFrames = 0;

  get length(): number {
    return this.frames.length;
  }

  // Whether a frame waits that should go as soon as it can.
  get urgent(): boolean {
    return this.urgentFrames > 0;
  }

  push(frame: string): void {
    this.frames.push(frame);
    if (urgent(frame)) this.urgentFrames++;
    const id = outputTaskId(frame);
    if (id === null) return;
    const n = (this.outputs.get(id) ?? 0) + 1;
    this.outputs.set(id, n);
    // cut back to TAIL once twice that waits, so a cut costs little per frame
    if (n > 2 * TAIL) this.cut(id, n - TAIL);
  }

  // Everything waiting, in its order.
  take(): string[] {
    const batch = this.frames;
    this.frames = [];
    this.outputs.clear();
    this.urgentFrames = 0;
    return batch;
  }

  // Drops the output still waiting (the other frames keep their order): what a connection
  // that was cut off still held is past, and the next connection's Sync brings each running
  // task's log. The Finished event of a run whose output is dropped goes too: it would end the
  // run with a log cut short; the run, missing from the next Sync, has its end read from its
  // record with the end of its log.
  dropOutput(): void {
    const lost = new Set<string>();
    for (const f of this.frames) {
      if (!f.startsWith(OUTPUT) && !f.startsWith(SKIPPED)) continue;
      const id = runFrameTaskId(f);
      if (id !== null) lost.add(id);
    }
    this.frames = this.frames.filter((f) => {
      if (f.startsWith(OUTPUT) || f.startsWith(SKIPPED)) return false;
      const id = lost.size > 0 && f.startsWith(FINISHED_TASK) ? runFrameTaskId(f) : null;
      return id === null || !lost.has(id);
    });
    this.outputs.clear();
    this.countUrgent();
  }

  // Drops what waits of a run whose end is read from its record: its output, the count of its
  // output left out and its Finished event (which, after output left out here, would end the
  // run with a log cut short), unless `keepFinished` (the page shows the run's end already).
  dropRun(id: string, keepFinished = false): void {
    this.frames = this.frames.filter((f) => runFrameTaskId(f) !== id || (keepFinished && isFinished(f)));
    this.outputs.delete(id);
    this.countUrgent();
  }

  private countUrgent(): void {
    this.urgentFrames = this.frames.filter(urgent).length;
  }

  // Drops the first `n` waiting output frames of a task; one Skipped frame counts them (and
  // those an earlier cut counted), in the place of the first frame dropped or of that earlier
  // Skipped frame.
  private cut(id: string, n: number): void {
    const kept: string[] = [];
    let dropped = 0;
    let marker = -1;
    let counted = 0;
    for (const f of this.frames) {
      const skipped = marker < 0 ? skippedOf(f) : null;
      if (skipped && skipped.taskId === id) {
        marker = kept.length;
        counted = skipped.count;
        kept.push(f);
      } else if (dropped < n && outputTaskId(f) === id) {
        if (marker < 0) {
          marker = kept.length;
          kept.push('');
        }
        dropped++;
      } else {
        kept.push(f);
      }
    }
    kept[marker] = skippedFrame(id, counted + dropped);
    this.frames = kept;
    this.outputs.set(id, (this.outputs.get(id) ?? 0) - dropped);
  }
}
