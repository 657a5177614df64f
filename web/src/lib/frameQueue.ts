// The frames the event stream's worker holds for the page, in their order, handed over all at
// once when the page is ready for more. A chatty run sends more output than a page on a busy
// machine can take, and no one reads thousands of lines a second: of each run's output waiting
// here only the last TAIL entries are kept, the ones before them replaced by one "Skipped" frame
// that counts them (the page counts the log's entries; the record has them all). So a batch is
// bounded however far the page is behind, and the end of a run, like any other frame, waits at
// most one batch. A Sync's logs are handed over as output too (splitSync).
//
// Plain data, used by one worker at a time.
import { LeanAnswer } from './leanAnswer';

// Frames start so (the server writes the type first, then the task id).
export const OUTPUT = '{"type":"Output"';
const OUTPUT_TASK = `${OUTPUT},"task_id":`;
const SKIPPED = '{"type":"Skipped"';
const SYNC = '{"type":"Sync"';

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

// A Sync carries each running task's whole log, a hundred thousand entries after a chatty run:
// read and drawn in one piece, it would hold the page for seconds. So it is handed over as the
// Sync with empty logs, followed, for each task, by a Skipped frame for the entries before its
// last `tail` ones and by those as Output frames. The logs are counted on the frame's text and
// only their last entries parsed (leanAnswer.ts); a log that is not a list counts as empty. A
// frame that does not read as a Sync is kept as it is.
export function splitSync(frame: string, tail = TAIL): string[] {
  if (!frame.startsWith(SYNC)) return [frame];
  let sync: { tasks?: { task_id?: unknown; logs?: unknown }[] };
  let answer: LeanAnswer;
  try {
    ({ value: sync, answer } = LeanAnswer.parse(frame, tail) as { value: typeof sync; answer: LeanAnswer });
  } catch {
    return [frame];
  }
  if (!Array.isArray(sync.tasks)) return [frame];
  const after: string[] = [];
  for (const task of sync.tasks) {
    if (typeof task?.task_id !== 'string' || typeof task.logs !== 'string') continue;
    const { logs, logCount } = answer.tail(task.logs);
    const left = logCount - logs.length;
    if (left > 0) after.push(skippedFrame(task.task_id, left));
    for (const entry of logs) after.push(outputFrame(task.task_id, entry));
    task.logs = '[]';
  }
  return [JSON.stringify(sync), ...after];
}

export class FrameQueue {
  private frames: string[] = [];
  // Output frames waiting, by task
  private outputs = new Map<string, number>();

  get length(): number {
    return this.frames.length;
  }

  push(frame: string): void {
    this.frames.push(frame);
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
    return batch;
  }

  // Drops the output still waiting (the other frames keep their order): what a connection
  // that was cut off still held is past, and the next connection's Sync brings each running
  // task's log.
  dropOutput(): void {
    this.frames = this.frames.filter((f) => !f.startsWith(OUTPUT) && !f.startsWith(SKIPPED));
    this.outputs.clear();
  }

  // Drops what waits of a run whose end is read from its record: its output, the count of its
  // output left out and its Finished event (which, after output left out here, would end the
  // run with a log cut short).
  dropRun(id: string): void {
    this.frames = this.frames.filter((f) => runFrameTaskId(f) !== id);
    this.outputs.delete(id);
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
