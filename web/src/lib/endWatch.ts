// Watching the server for runs that ended while the page could not hear of it. A chatty agent
// sends more frames than a browser on a busy machine takes, and the server cuts such a reader
// off only once it is thousands of events behind: the page may still be reading a run's past
// when the run has ended. So while the stream is busy (output within BUSY_MS, opened within
// REOPENED_MS, or the page itself late to say how it stands), the server is asked every POLL_MS
// how each run the page shows running stands, otherwise every QUIET_POLLS-th time.
//
// Only what the server says of that run counts, never its todo's status or result (two runs of
// one todo may go at once): a run that a running todo names as its run goes on; for the others,
// its record (by record id), read without its log, and read again with the end of its log once
// it tells the end; and for a run whose record the page does not know, the list of running
// records (by task id; a followed run not in it has ended, and is read from its todo's
// records). The end read from the record, how the run ended and the end of its log, is
// reported; then the run is left alone for RECHECK_MS. While the server cannot be
// reached the watch asks less and less often, after FIRST_BACKOFF_MS, then twice that, down to
// once every MOST_BACKOFF_MS (the stream's own reconnection tells when it is back).
//
// The watch is also the page's one reader of a run's end from its record: the catch-up after a
// reconnection asks it (`read`), and a run's record that is being read already, by a turn of
// the watch or an earlier ask, or whose end the watch has just read, is not read again. As
// soon as a record tells the end, the watch says so (`ending`), before its log is read:
// the event stream's worker then stops taking that run's output, which is past, and its
// Finished event, which would end it with a log cut short.
//
// The watch runs in a worker of its own (endWatch.worker.ts): a page that is behind has its
// main thread busy with the stream's output, and each step of a check taken there (the timer,
// the answer) would wait its turn behind it. The page hears of the end in one message.
import type { RunOf, RunRecord } from './records';

export const POLL_MS = 250;
const BUSY_MS = 2000;
const REOPENED_MS = 10_000;
// the page says how it stands every HEARTBEAT_MS; later than LATE_MS, its main thread is busy
export const HEARTBEAT_MS = 500;
const LATE_MS = 1500;
const QUIET_POLLS = 20;
const RECHECK_MS = 30_000;
const CATCH_UP_MS = 5000;
const FIRST_BACKOFF_MS = 1000;
const MOST_BACKOFF_MS = 10_000;
// the list of running records: asked for at most this often
const LIST_EVERY_MS = 2000;

// What the page tells the watch: the runs it shows running, when it last took output and
// when its stream last opened.
export interface WatchState {
  tasks: RunOf[];
  lastOutput: number;
  openedAt: number;
  // the page says the stream is away (its bar shows, or it has not brought the Sync of its
  // next connection yet)
  away?: boolean;
}

// A run the page shows running that has ended on the server, as its record tells.
export interface UnheardEnd {
  taskId: string;
  end: Extract<RunRecord, { running: false }>;
  // when the watch saw that it had ended (ms since the epoch)
  seenAt: number;
}

// The messages of the page and the watch's worker.
export type WatchAsk =
  | { kind: 'state'; state: WatchState }
  | { kind: 'read'; seq: number; run: RunOf }
  // where to name the runs whose records have told their ends (the event stream's worker)
  | { kind: 'ends'; port: MessagePort };
export type WatchAnswer = { kind: 'end'; end: UnheardEnd } | { kind: 'read'; seq: number; found?: RunRecord | null; error?: string };

export interface WatchIo {
  // the todos the server runs now, each with the task id of its latest run
  runningTodos(): Promise<{ id: number; task_id?: string | null }[]>;
  // the records the server runs now
  runningRecords(): Promise<{ id: number; task_id?: string | null }[]>;
  // a run's record by its id, with the end of its log only when it tells the end (null when
  // there is none); `ending` is called once it has told the end. `over`: the run has most
  // likely ended, its record is read with the end of its log at once
  recordEnd(id: number, ending: () => void, over: boolean): Promise<RunRecord | null>;
  // a run's record found among its todo's (null when there is none)
  readRun(run: RunOf): Promise<RunRecord | null>;
  report(e: UnheardEnd): void;
  // the run has ended, as its record tells: the end of its log is being read
  ending(taskId: string): void;
  now(): number;
}

export class EndWatch {
  private state: WatchState = { tasks: [], lastOutput: 0, openedAt: 0 };
  private heardAt = 0;
  private busy = false;
  private ticks = 0;
  // runs reported, by task id: when, and the end read, which answers the page's asks while the
  // run is left alone (a catch-up that asks just after the watch read an end is answered with it)
  private reported = new Map<string, { at: number; found: RunRecord }>();
  // record ids learnt from the list of running records, by task id, and the runs looked for
  // in that list
  private records = new Map<string, number>();
  private listedFor = new Set<string>();
  private listedAt = -Infinity;
  // failed asks in a row, and no ask before `quietUntil`
  private failures = 0;
  private quietUntil = 0;
  // the reads of runs' records going on, by task id, and the runs the page has asked about
  private reading = new Map<string, Promise<RunRecord | null>>();
  private askedByPage = new Set<string>();
  // ends found while the page's stream was still away after the server was, held for the
  // catch-up; and when the server answered again
  private held = new Map<string, UnheardEnd>();
  private backAt = -Infinity;
  // runs read with the end of their log at once, as their todo ran no more, that went on (a
  // todo may tell the end of another of its runs): read first without their log from then on
  private wentOn = new Set<string>();

  constructor(private readonly io: WatchIo) {}

  update(state: WatchState): void {
    this.state = state;
    this.heardAt = this.io.now();
    // what was learnt of runs the page follows no more is let go
    const followed = new Set(state.tasks.map((t) => t.taskId));
    for (const id of this.records.keys()) if (!followed.has(id)) this.records.delete(id);
    for (const id of this.listedFor) if (!followed.has(id)) this.listedFor.delete(id);
    for (const id of this.askedByPage) if (!followed.has(id)) this.askedByPage.delete(id);
    for (const id of this.wentOn) if (!followed.has(id)) this.wentOn.delete(id);
  }

  // One turn of the watch, every POLL_MS.
  async tick(): Promise<void> {
    if (this.busy || this.state.tasks.length === 0) return;
    const now = this.io.now();
    if (now < this.quietUntil) return;
    const { lastOutput, openedAt } = this.state;
    const chatty = now - lastOutput <= BUSY_MS || now - openedAt <= REOPENED_MS || now - this.heardAt > LATE_MS;
    if (!chatty && ++this.ticks % QUIET_POLLS !== 0) return;
    for (const [id, { at }] of this.reported) if (now - at >= RECHECK_MS) this.reported.delete(id);
    this.busy = true;
    let reads: Promise<unknown> | undefined;
    try {
      // a run whose record is being read (its read slow on a busy server) is left to that read
      const runs = this.state.tasks
        .filter((t) => !this.reported.has(t.taskId) && !this.reading.has(t.taskId))
        .map((t) => ({ ...t, recordId: t.recordId ?? this.records.get(t.taskId) }));
      // the first answer after the server was away
      if (this.failures > 0) this.backAt = now;
      this.passHeldEnds(now);
      ({ reads } = await this.readEnds(runs, now));
    } catch {
      this.failed();
      return;
    } finally {
      this.busy = false;
    }
    // The next turns go on meanwhile: a slow read of one run's end (the end of its log, on a
    // busy server) never holds back seeing that another run has ended.
    try {
      await reads;
      this.failures = 0;
    } catch {
      this.failed();
    }
  }

  private failed(): void {
    this.failures++;
    this.quietUntil = this.io.now() + Math.min(MOST_BACKOFF_MS, FIRST_BACKOFF_MS * 2 ** (this.failures - 1));
  }

  // Starts reading the end of each of `all` that the server no longer runs, reporting it when
  // read; `reads` ends once every read has.
  private async readEnds(all: RunOf[], now: number): Promise<{ reads: Promise<unknown> }> {
    // A run that a running todo names as its run goes on (its todo loses that name in the
    // transaction that ends its record): only the others are asked about, by their records, so
    // a followed run costs one light list a turn until it ends. A todo's status is never taken
    // for the end of a run: one of two runs of a todo ends while its todo names the other.
    const todos = await this.io.runningTodos();
    const named = new Set(todos.flatMap((t) => (t.task_id ? [t.task_id] : [])));
    // a run whose todo runs no more has most likely ended: its record is read with the end of
    // its log in one go (one of two runs of a todo that goes on is asked first how it stands)
    const busy = new Set(todos.map((t) => t.id));
    const runs = all.filter((r) => !named.has(r.taskId));
    const known = runs.filter((r) => r.recordId !== undefined);
    // A run whose record is not known is looked for in the list of running records: once while
    // it goes (so its end can be read by its record's id), and then only once its todo no
    // longer names it.
    const unknown = all.filter((r) => r.recordId === undefined && (!named.has(r.taskId) || !this.listedFor.has(r.taskId)));
    const ended: RunOf[] = [];
    if (unknown.length > 0 && now - this.listedAt >= LIST_EVERY_MS) {
      this.listedAt = now;
      const list = await this.io.runningRecords();
      const live = new Map(list.flatMap((r) => (r.task_id ? [[r.task_id, r.id] as const] : [])));
      for (const run of unknown) {
        this.listedFor.add(run.taskId);
        const id = live.get(run.taskId);
        if (id !== undefined) this.records.set(run.taskId, id);
        else if (!named.has(run.taskId)) ended.push(run);
      }
    }
    const reads = Promise.all(
      [...known, ...ended].map(async (run) => {
        const over = !busy.has(run.todoId) && !this.wentOn.has(run.taskId);
        const found = await this.read(run, false, over);
        if (over && found?.running) this.wentOn.add(run.taskId);
        this.report(run, found);
      }),
    );
    return { reads };
  }

  // How a run stands by its record (by its id when known, else among its todo's records), read
  // once however many ask while the read goes on. Null when there is no such record. `byPage`:
  // the page asks and applies the end itself (the catch-up, a run whose Finished came), so the
  // watch does not report it, unless the answer told no end (the run still went, or the read
  // failed): then the watch looks on and reports it; `over`: the run has most likely ended (the
  // page asks only then).
  read(run: RunOf, byPage = false, over = byPage): Promise<RunRecord | null> {
    if (!byPage) return this.readOnce(run, false, over);
    this.askedByPage.add(run.taskId);
    // an answer that tells no end leaves the run to the watch again
    const leave = () => this.askedByPage.delete(run.taskId);
    const read = this.readOnce(run, true, over);
    read.then((found) => (!found || found.running) && leave(), leave);
    return read;
  }

  private readOnce(run: RunOf, byPage: boolean, over: boolean): Promise<RunRecord | null> {
    const held = this.held.get(run.taskId);
    if (held && byPage) {
      this.held.delete(run.taskId);
      return Promise.resolve(held.end);
    }
    const read = this.reported.get(run.taskId);
    if (read && byPage) return Promise.resolve(read.found);
    const going = this.reading.get(run.taskId);
    if (going) return going;
    const recordId = run.recordId ?? this.records.get(run.taskId);
    const reading = recordId === undefined ? this.io.readRun(run) : this.io.recordEnd(recordId, () => this.io.ending(run.taskId), over);
    const done = reading.finally(() => this.reading.delete(run.taskId));
    this.reading.set(run.taskId, done);
    return done;
  }

  private report(run: RunOf, found: RunRecord | null): void {
    // still running, not final yet (its record is written last), or gone: asked again at the
    // next turn
    if (!found || found.running) return;
    // its Finished may have come meanwhile
    if (!this.state.tasks.some((t) => t.taskId === run.taskId)) return;
    const seenAt = this.io.now();
    this.reported.set(run.taskId, { at: seenAt, found });
    if (this.askedByPage.has(run.taskId)) return;
    const end = { taskId: run.taskId, end: found, seenAt };
    // The server is back while the page's stream is still away: the stream's reconnection
    // follows within seconds, and the catch-up after its Sync applies the ends it lost (asking
    // the watch, which answers with the end held here); held CATCH_UP_MS at most.
    if (this.state.away && seenAt - this.backAt < CATCH_UP_MS) this.held.set(run.taskId, end);
    else this.io.report(end);
  }

  // Reports the ends held for the catch-up once the page's stream is back, or it has not come.
  private passHeldEnds(now: number): void {
    for (const [taskId, end] of this.held) {
      if (this.state.away && now - this.backAt < CATCH_UP_MS) continue;
      this.held.delete(taskId);
      if (this.state.tasks.some((t) => t.taskId === taskId)) this.io.report(end);
    }
  }
}
