// Watching the server for runs that ended while the page could not hear of it. A chatty agent
// sends more frames than a browser on a busy machine takes, and the server cuts such a reader
// off only once it is thousands of events behind: the page may still be reading a run's past
// when the run has ended. So while the stream is busy (output within BUSY_MS, opened within
// REOPENED_MS, or the page itself late to say how it stands), the server is asked every POLL_MS
// which todos still run, otherwise every QUIET_POLLS-th time. A task the page follows that has
// ended there, and that the page still shows running GRACE_MS later, is reported with how it
// ended (from the light list of recently finished todos), then left alone for RECHECK_MS.
// While the server cannot be reached the watch asks less and less often, down to once every
// MOST_BACKOFF_MS (the stream's own reconnection tells when it is back).
//
// The watch runs in a worker of its own (endWatch.worker.ts): a page that is behind has its
// main thread busy with the stream's output, and each step of a check taken there (the timer,
// the answer, the grace) would wait its turn behind it. The page hears of the end in one message.
import type { RecentCompletedTodo, Todo } from './types';

export const POLL_MS = 500;
const GRACE_MS = 150;
const BUSY_MS = 2000;
const REOPENED_MS = 10_000;
// the page says how it stands every HEARTBEAT_MS; later than LATE_MS, its main thread is busy
export const HEARTBEAT_MS = 500;
const LATE_MS = 1500;
const QUIET_POLLS = 10;
const RECHECK_MS = 30_000;
const MOST_BACKOFF_MS = 10_000;

export interface WatchedTask {
  taskId: string;
  todoId: number;
  startedAt: number;
}

// What the page tells the watch: the tasks it shows running, when it last took output and
// when its stream last opened.
export interface WatchState {
  tasks: WatchedTask[];
  lastOutput: number;
  openedAt: number;
}

// A task the page shows running that has ended on the server; `end` is undefined when its
// todo is not listed among the recently finished (a stopped run's todo is cancelled).
export interface UnheardEnd {
  taskId: string;
  end?: RecentCompletedTodo;
  // when the watch saw it gone from the server's running todos (ms since the epoch)
  seenAt: number;
}

export interface WatchIo {
  runningTodos(): Promise<Todo[]>;
  recentCompleted(hours: number): Promise<RecentCompletedTodo[]>;
  report(e: UnheardEnd): void;
  now(): number;
  sleep(ms: number): Promise<void>;
}

// How a run ended, from the light list of recently finished todos (the record itself carries
// the whole log, megabytes after a chatty run). A todo whose record is not final yet is asked
// again; undefined when it is not listed or the server cannot be reached.
export async function endOf(
  task: Pick<WatchedTask, 'todoId' | 'startedAt'>,
  io: Pick<WatchIo, 'recentCompleted' | 'now' | 'sleep'>,
): Promise<RecentCompletedTodo | undefined> {
  const hours = Math.max(1, Math.ceil((io.now() - task.startedAt) / 3_600_000) + 1);
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      const list = await io.recentCompleted(hours);
      const item = list.find((x) => x.todo_id === task.todoId && x.execution_status !== 'running' && !(Date.parse(x.completed_at) < task.startedAt - 60_000));
      if (item) return item;
    } catch {
      return undefined;
    }
    await io.sleep(300);
  }
  return undefined;
}

export class EndWatch {
  private state: WatchState = { tasks: [], lastOutput: 0, openedAt: 0 };
  private heardAt = 0;
  private busy = false;
  private ticks = 0;
  // tasks reported, and when: each is left alone a while
  private reported = new Map<string, number>();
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
      let todos: Todo[];
      try {
        todos = await this.io.runningTodos();
        this.failures = 0;
      } catch {
        this.failures++;
        this.quietUntil = this.io.now() + Math.min(MOST_BACKOFF_MS, POLL_MS * 2 ** this.failures);
        return;
      }
      const live = new Set(todos.map((t) => t.task_id).filter((id): id is string => !!id));
      const seenAt = this.io.now();
      const gone = this.state.tasks.filter((t) => !live.has(t.taskId) && !this.reported.has(t.taskId));
      if (gone.length === 0) return;
      // how each ended is looked up during the grace
      const ends = gone.map((t) => endOf(t, this.io));
      await this.io.sleep(GRACE_MS);
      await Promise.all(
        gone.map(async (t, i) => {
          const end = await ends[i];
          // its Finished may have come meanwhile
          if (!this.state.tasks.some((s) => s.taskId === t.taskId)) return;
          this.reported.set(t.taskId, this.io.now());
          this.io.report({ taskId: t.taskId, end, seenAt });
        }),
      );
    } finally {
      this.busy = false;
    }
  }
}
