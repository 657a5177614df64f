// Watching the server for runs that ended while the page could not hear of it. A chatty agent
// sends more frames than a browser on a busy machine takes, and the server cuts such a reader
// off only once it is thousands of events behind: the page may still be reading a run's past
// when the run has ended. So while the stream is busy (output within BUSY_MS, opened within
// REOPENED_MS, or the page itself late to say how it stands), the server is asked every POLL_MS
// how each run the page shows running stands, otherwise every QUIET_POLLS-th time.
//
// Only what the server says of that run counts, never its todo's status or result (two runs of
// one todo may go at once): a run that a running todo names as its run goes on; for the others,
// the status at the head of its record's answer (by record id), and for a run whose
// record the page does not know, the list of running records (by task id; a followed run not
// in it has ended). A run found ended is read from its record, which gives how it ended and the
// end of its log, and reported; then left alone for RECHECK_MS. While the server cannot be
// reached the watch asks less and less often, down to once every MOST_BACKOFF_MS (the stream's
// own reconnection tells when it is back).
//
// The watch runs in a worker of its own (endWatch.worker.ts): a page that is behind has its
// main thread busy with the stream's output, and each step of a check taken there (the timer,
// the answer) would wait its turn behind it. The page hears of the end in one message.
import type { RunOf, RunRecord } from './records';

export const POLL_MS = 500;
const BUSY_MS = 2000;
const REOPENED_MS = 10_000;
// the page says how it stands every HEARTBEAT_MS; later than LATE_MS, its main thread is busy
export const HEARTBEAT_MS = 500;
const LATE_MS = 1500;
const QUIET_POLLS = 10;
const RECHECK_MS = 30_000;
const MOST_BACKOFF_MS = 10_000;
// the list of running records carries their logs: asked for at most this often
const LIST_EVERY_MS = 2000;

// What the page tells the watch: the runs it shows running, when it last took output and
// when its stream last opened.
export interface WatchState {
  tasks: RunOf[];
  lastOutput: number;
  openedAt: number;
}

// A run the page shows running that has ended on the server, as its record tells.
export interface UnheardEnd {
  taskId: string;
  end: Extract<RunRecord, { running: false }>;
  // when the watch saw that it had ended (ms since the epoch)
  seenAt: number;
}

export interface WatchIo {
  // the todos the server runs now, each with the task id of its latest run
  runningTodos(): Promise<{ task_id?: string | null }[]>;
  // the records the server runs now
  runningRecords(): Promise<{ id: number; task_id?: string | null }[]>;
  // a record's status (null when there is no such record)
  recordStatus(id: number): Promise<string | null>;
  readRun(run: RunOf): Promise<RunRecord | null>;
  report(e: UnheardEnd): void;
  now(): number;
}

export class EndWatch {
  private state: WatchState = { tasks: [], lastOutput: 0, openedAt: 0 };
  private heardAt = 0;
  private busy = false;
  private ticks = 0;
  // runs reported, and when: each is left alone a while
  private reported = new Map<string, number>();
  // record ids learnt from the list of running records, by task id
  private records = new Map<string, number>();
  private listedAt = -Infinity;
  // failed asks in a row, and no ask before `quietUntil`
  private failures = 0;
  private quietUntil = 0;

  constructor(private readonly io: WatchIo) {}

  update(state: WatchState): void {
    this.state = state;
    this.heardAt = this.io.now();
  }

  // One turn of the watch, every POLL_MS.
  async tick(): Promise<void> {
    if (this.busy || this.state.tasks.length === 0) return;
    const now = this.io.now();
    if (now < this.quietUntil) return;
    const { lastOutput, openedAt } = this.state;
    const chatty = now - lastOutput <= BUSY_MS || now - openedAt <= REOPENED_MS || now - this.heardAt > LATE_MS;
    if (!chatty && ++this.ticks % QUIET_POLLS !== 0) return;
    for (const [id, at] of this.reported) if (now - at >= RECHECK_MS) this.reported.delete(id);
    this.busy = true;
    try {
      const runs = this.state.tasks.filter((t) => !this.reported.has(t.taskId)).map((t) => ({ ...t, recordId: t.recordId ?? this.records.get(t.taskId) }));
      const ended = await this.endedRuns(runs, now);
      this.failures = 0;
      const seenAt = this.io.now();
      await Promise.all(ended.map((run) => this.readEnd(run, seenAt)));
    } catch {
      this.failures++;
      this.quietUntil = this.io.now() + Math.min(MOST_BACKOFF_MS, POLL_MS * 2 ** this.failures);
    } finally {
      this.busy = false;
    }
  }

  // The runs among `all` that the server no longer runs.
  private async endedRuns(all: RunOf[], now: number): Promise<RunOf[]> {
    // A run that a running todo names as its run goes on (its todo loses that name in the
    // transaction that ends its record): only the others are asked about, by their records, so
    // a followed run costs one light list a turn until it ends. A todo's status is never taken
    // for the end of a run: one of two runs of a todo ends while its todo names the other.
    const named = new Set((await this.io.runningTodos()).flatMap((t) => (t.task_id ? [t.task_id] : [])));
    const runs = all.filter((r) => !named.has(r.taskId));
    const known = runs.filter((r) => r.recordId !== undefined);
    const unknown = runs.filter((r) => r.recordId === undefined);
    const ended: RunOf[] = [];
    if (unknown.length > 0 && now - this.listedAt >= LIST_EVERY_MS) {
      this.listedAt = now;
      const list = await this.io.runningRecords();
      const live = new Map(list.flatMap((r) => (r.task_id ? [[r.task_id, r.id] as const] : [])));
      for (const run of unknown) {
        const id = live.get(run.taskId);
        if (id === undefined) ended.push(run);
        else this.records.set(run.taskId, id);
      }
    }
    const statuses = await Promise.all(known.map((r) => this.io.recordStatus(r.recordId!)));
    known.forEach((run, i) => {
      const status = statuses[i];
      if (status !== null && status !== 'running') ended.push(run);
    });
    return ended;
  }

  private async readEnd(run: RunOf, seenAt: number): Promise<void> {
    const found = await this.io.readRun(run);
    // not final yet (its record is written last), or gone: asked again at the next turn
    if (!found || found.running) return;
    // its Finished may have come meanwhile
    if (!this.state.tasks.some((t) => t.taskId === run.taskId)) return;
    this.reported.set(run.taskId, this.io.now());
    this.io.report({ taskId: run.taskId, end: found, seenAt });
  }
}
