// The frames the event stream's worker holds for the page, in their order, handed over in
// bounded batches. A page that has fallen more than a batch behind a chatty run would show
// its end only after all the output before it: the end of a run then goes ahead, the run's
// output still waiting here is dropped (the page reads the whole log from the run's record),
// and the frames of other runs keep their order. A Sync's logs are handed over as output too
// (splitSync).

// Frames start so (the server writes the type first, then the task id).
export const OUTPUT = '{"type":"Output"';
const FINISHED = '{"type":"Finished"';
const STARTED = '{"type":"Started"';
const SYNC = '{"type":"Sync"';

// The most frames in one batch: the page's other work (its clock, its requests, a click) gets
// its turn between batches even when thousands of frames are waiting.
export const MOST_FRAMES = 2000;

function taskIdOf(frame: string): string | null {
  try {
    const v = JSON.parse(frame) as { task_id?: unknown };
    return typeof v.task_id === 'string' ? v.task_id : null;
  } catch {
    return null;
  }
}

// A Sync carries each running task's whole log, a hundred thousand entries after a chatty run:
// read and drawn in one piece, it would hold the page for seconds, and with it every other
// message (the end of a run among them). So it is handed over as the Sync with empty logs,
// followed by each task's entries as Output frames, which go in batches like any other output.
// A frame that does not read as a Sync is kept as it is.
export function splitSync(frame: string): string[] {
  if (!frame.startsWith(SYNC)) return [frame];
  let sync: { tasks?: { task_id?: unknown; logs?: unknown }[] };
  try {
    sync = JSON.parse(frame);
  } catch {
    return [frame];
  }
  if (!Array.isArray(sync.tasks)) return [frame];
  const output: string[] = [];
  for (const task of sync.tasks) {
    if (typeof task?.task_id !== 'string' || typeof task.logs !== 'string') continue;
    let entries: unknown;
    try {
      entries = JSON.parse(task.logs);
    } catch {
      continue;
    }
    if (!Array.isArray(entries)) continue;
    const head = `${OUTPUT},"task_id":${JSON.stringify(task.task_id)},"entry":`;
    for (const entry of entries) output.push(`${head}${JSON.stringify(entry)}}`);
    task.logs = '[]';
  }
  return [JSON.stringify(sync), ...output];
}

export class FrameQueue {
  private frames: string[] = [];
  // frames before this index were handed over already
  private head = 0;

  get length(): number {
    return this.frames.length - this.head;
  }

  // Adds a frame; for the end of a run that goes ahead of its waiting output, returns the
  // run's task id instead (the frame is then not kept: it is handed over at once).
  push(frame: string): string | null {
    if (frame.startsWith(FINISHED) && this.length >= MOST_FRAMES) {
      const id = taskIdOf(frame);
      const key = id === null ? '' : `,"task_id":${JSON.stringify(id)}`;
      const waiting = this.waiting();
      // a run the page has not heard start yet keeps its order: an end first would be ignored
      if (id !== null && !waiting.some((f) => f.startsWith(STARTED + key) || f.startsWith(SYNC))) {
        this.frames = waiting.filter((f) => !f.startsWith(OUTPUT + key));
        this.head = 0;
        return id;
      }
    }
    this.frames.push(frame);
    return null;
  }

  // The next batch: at most MOST_FRAMES frames, or all of them.
  take(all = false): string[] {
    const end = all ? this.frames.length : Math.min(this.frames.length, this.head + MOST_FRAMES);
    const batch = this.frames.slice(this.head, end);
    this.head = end;
    // the handed-over part is let go once it outweighs what waits
    if (this.head >= this.frames.length - this.head) {
      this.frames = this.frames.slice(this.head);
      this.head = 0;
    }
    return batch;
  }

  // Drops the output still waiting (the other frames keep their order): what a connection
  // that was cut off still held is past, and the next connection's Sync brings each running
  // task's whole log.
  dropOutput(): void {
    this.frames = this.waiting().filter((f) => !f.startsWith(OUTPUT));
    this.head = 0;
  }

  clear(): void {
    this.frames = [];
    this.head = 0;
  }

  private waiting(): string[] {
    return this.head === 0 ? this.frames : this.frames.slice(this.head);
  }
}
