// The event-stream client: one WebSocket on the page's own host at /xyz/events, every frame
// turned into store actions, reopened at once when it closes (then every 2 seconds while that
// fails) for as long as the page lives.
import { LOG_TAIL, type Action } from './store';
import type { ExecEvent, ExecutionStats, ParsedLogEntry } from './types';
import { parseLogs } from './logText';
import type { StreamCommand, StreamMessage } from './stream.worker';
import { TAIL, messageEvents, type BatchItem } from './frameQueue';

type Dispatch = (a: Action) => void;

// A run's end as the stream tells it.
export type FinishedEvent = Extract<ExecEvent, { type: 'Finished' }>;

// The store actions of one frame (none for "Connected" or a frame that does not parse), and the
// run it tells the end of: ends are applied by their one owner (runEnds.ts), which knows every
// place that shows the run. `known` tells whether the page follows a task: a Finished event of
// a task it does not know changes nothing.
export function actionsForFrame(
  frame: string,
  now: number = Date.now(),
  known: (taskId: string) => boolean = () => true,
): { actions: Action[]; ended?: FinishedEvent } {
  if (frame === 'Connected') return { actions: [] };
  let ev: unknown;
  try {
    ev = JSON.parse(frame);
  } catch {
    return { actions: [] };
  }
  return actionsForEvent(ev, now, known);
}

// The same for a frame read already.
export function actionsForEvent(
  value: unknown,
  now: number = Date.now(),
  known: (taskId: string) => boolean = () => true,
): { actions: Action[]; ended?: FinishedEvent } {
  const none = { actions: [] };
  if (!value || typeof value !== 'object') return none;
  const ev = value as ExecEvent;
  switch (ev.type) {
    case 'Sync': {
      const tasks = (ev.tasks ?? []).map((t) => {
        const logs = parseLogs(t.logs);
        // the count of all the log's entries, when the Sync carries only its last ones
        const count = typeof t.log_count === 'number' ? Math.max(t.log_count, logs.length) : logs.length;
        const kept = logs.slice(-LOG_TAIL);
        return {
          taskId: t.task_id,
          todoId: t.todo_id,
          todoTitle: t.todo_title,
          executor: t.executor || 'claudecode',
          logs: kept,
          logCount: count,
          logCut: Math.max(0, logs.length - kept.length),
          status: 'running' as const,
          startedAt: now,
        };
      });
      return { actions: [{ type: 'SYNC', tasks }] };
    }
    case 'Started':
      return {
        actions: [
          {
            type: 'ADD_RUNNING_TASK',
            task: {
              taskId: ev.task_id,
              todoId: ev.todo_id,
              todoTitle: ev.todo_title,
              executor: ev.executor || 'claudecode',
              logs: [],
              logCount: 0,
              logCut: 0,
              status: 'running',
              startedAt: now,
            },
          },
          { type: 'UPDATE_TODO_STATUS', id: ev.todo_id, status: 'running' },
        ],
      };
    case 'Output':
      return { actions: [{ type: 'APPEND_TASK_LOG', taskId: ev.task_id, entry: ev.entry }] };
    case 'TodoProgress':
      return { actions: [{ type: 'UPDATE_TASK_TODO_PROGRESS', taskId: ev.task_id, progress: ev.progress }] };
    case 'ExecutionStats':
      return { actions: [{ type: 'UPDATE_TASK_EXECUTION_STATS', taskId: ev.task_id, stats: ev.stats }] };
    case 'Finished':
      return known(ev.task_id) ? { actions: [], ended: ev } : none;
  }
  return none;
}

// Applies frames to the store. Output frames, which come by the thousand a second from a
// chatty agent, are gathered and applied together at most once per `schedule` tick (an
// animation frame in the page; `fast`: the output applied last was a fast run's, see
// FAST_ENTRIES); any other frame first applies the gathered ones, so the order of a task's
// events is kept.
export interface StreamHooks {
  // A followed run's Finished event.
  onEnded?: (ev: FinishedEvent) => void;
  onSync?: (taskIds: string[]) => void;
  // `skipped`: a connection closed by the page, being behind a run that has ended
  onConnection?: (open: boolean, skipped?: boolean) => void;
}

// The worker's count of a run's output it left out (frameQueue.ts).
interface SkippedEvent {
  type: 'Skipped';
  task_id: string;
  count: number;
}

// When the page last took Output entries (0 before any): a stream that is busy now.
let lastOutputAt = 0;
export function lastOutputTime(): number {
  return lastOutputAt;
}

export interface FrameHandler {
  frame(data: string): void;
  // a frame read already (anything but output)
  event(ev: unknown): void;
  // Output entries of a task, read already; `skipped` entries before them were left out.
  output(taskId: string, entries: ParsedLogEntry[], skipped?: number): void;
  flush(): void;
  // The pace of output: whether the output applied last was a fast run's (FAST_ENTRIES), and
  // whether output waits to be applied.
  pace(): { fast: boolean; scheduled: boolean };
}

export function frameHandler(
  dispatch: Dispatch,
  known: (taskId: string) => boolean,
  schedule: (run: () => void, fast: boolean) => void,
  hooks: StreamHooks = {},
): FrameHandler {
  let pending = new Map<string, { entries: ParsedLogEntry[]; skipped: number }>();
  // A run's statistics come every few entries of its output: the latest of each run is applied
  // with the output, after it.
  let stats = new Map<string, ExecutionStats>();
  let scheduled = false;
  let fast = false;

  const flush = () => {
    scheduled = false;
    if (pending.size === 0 && stats.size === 0) return;
    const batch = pending;
    const latest = stats;
    pending = new Map();
    stats = new Map();
    let taken = 0;
    for (const [taskId, { entries, skipped }] of batch) {
      taken += entries.length + skipped;
      dispatch({ type: 'APPEND_TASK_LOGS', taskId, entries, skipped });
    }
    for (const [taskId, s] of latest) dispatch({ type: 'UPDATE_TASK_EXECUTION_STATS', taskId, stats: s });
    fast = taken >= FAST_ENTRIES;
  };

  const later = () => {
    if (!scheduled) {
      scheduled = true;
      schedule(flush, fast);
    }
  };

  const output = (taskId: string, entries: ParsedLogEntry[], skipped = 0) => {
    lastOutputAt = Date.now();
    const waiting = pending.get(taskId);
    if (!waiting) pending.set(taskId, { entries, skipped });
    else if (skipped > 0) {
      // entries were left out after those waiting: the log shown stays one piece, its tail
      pending.set(taskId, { entries, skipped: waiting.skipped + waiting.entries.length + skipped });
    } else for (const e of entries) waiting.entries.push(e);
    later();
  };

  const event = (value: unknown) => {
    const ev = value as ExecEvent | SkippedEvent | null;
    if (ev && typeof ev === 'object' && ev.type === 'Output') {
      output(ev.task_id, [ev.entry]);
      return;
    }
    if (ev && typeof ev === 'object' && ev.type === 'Skipped') {
      output(ev.task_id, [], ev.count);
      return;
    }
    if (ev && typeof ev === 'object' && ev.type === 'ExecutionStats') {
      stats.set(ev.task_id, ev.stats);
      later();
      return;
    }
    flush();
    const { actions, ended } = actionsForEvent(ev, Date.now(), known);
    for (const a of actions) dispatch(a);
    const first = actions[0];
    if (first && first.type === 'SYNC') hooks.onSync?.(first.tasks.map((t) => t.taskId));
    if (ended) hooks.onEnded?.(ended);
  };

  const frame = (data: string) => {
    let ev: unknown;
    try {
      ev = JSON.parse(data);
    } catch {
      return;
    }
    event(ev);
  };
  return { frame, event, output, flush, pace: () => ({ fast, scheduled }) };
}

// A batch the stream's worker read (readBatch in frameQueue.ts): runs of output entries taken
// together, any other event in its place.
export function applyBatch(handler: FrameHandler, items: BatchItem[]): void {
  for (const item of items) {
    if (item.kind === 'output') {
      if (item.entries.length || item.skipped) handler.output(item.taskId, item.entries, item.skipped);
    } else handler.event(item.event);
  }
}

// Output is applied on an animation frame, at most every 100 ms: drawing a log that grows by
// hundreds of lines a frame more often shows nothing more and takes the time the page needs
// to read the stream on a busy machine. While a run prints faster than anyone reads (the
// output applied last held FAST_ENTRIES entries or more), at most every FAST_OUTPUT_EVERY_MS:
// each application lays out and paints every line in view anew, and on a machine short of
// cores that work, ten times a second, left the page too little to answer a click at once.
const OUTPUT_EVERY_MS = 100;
const FAST_OUTPUT_EVERY_MS = 400;
const FAST_ENTRIES = 200;
let lastOutput = 0;
function nextFrame(run: () => void, fast: boolean): void {
  const go = () => {
    lastOutput = performance.now();
    run();
  };
  const wait = Math.max(0, lastOutput + (fast ? FAST_OUTPUT_EVERY_MS : OUTPUT_EVERY_MS) - performance.now());
  // A hidden page gets no animation frames: a timer keeps the log current there.
  if (typeof document !== 'undefined' && document.hidden) setTimeout(go, Math.max(wait, 50));
  else if (wait > 0) setTimeout(() => requestAnimationFrame(go), wait);
  else requestAnimationFrame(go);
}

// How long from now output that comes next would wait before it is applied (ms): until the
// next application, or the one after when output waits for the next already.
function outputWait({ fast, scheduled }: { fast: boolean; scheduled: boolean }): number {
  const every = fast ? FAST_OUTPUT_EVERY_MS : OUTPUT_EVERY_MS;
  const next = Math.max(0, lastOutput + every - performance.now());
  return Math.round(scheduled ? next + every : next);
}

export interface EventClient {
  // The page has shown the run's end: its output still to come is not taken.
  ended(taskId: string): void;
  // Runs named on `port` (task ids) have ended, their ends being read from their records: their
  // output and Finished events still to come are not taken.
  endsFrom(port: MessagePort): void;
  close(): void;
}

export function startEventStream(dispatch: Dispatch, known: (taskId: string) => boolean, hooks: StreamHooks = {}): EventClient {
  let closed = false;
  let socket: WebSocket | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;
  const handler = frameHandler(dispatch, known, nextFrame, hooks);
  // a Sync carries the last entries of each log that the page takes from it, and their count;
  // each message holds the events the server had ready at once, one per line
  const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/xyz/events?log_tail=${TAIL}&lines=1`;

  if (typeof Worker === 'function') {
    const worker = new Worker(new URL('./stream.worker.ts', import.meta.url), { type: 'module' });
    const command = (c: StreamCommand) => worker.postMessage(c);
    worker.onmessage = (e: MessageEvent<StreamMessage>) => {
      const m = e.data;
      if (m.kind === 'batch') {
        try {
          applyBatch(handler, m.items);
        } finally {
          // output alone may wait in the worker until the page would apply it: read sooner, it
          // would only be held here and cut to the log's tail
          command({ kind: 'ack', generation: m.generation, wait: outputWait(handler.pace()) });
        }
      } else if (m.kind === 'open') {
        // each opening is marked: the browser tests count them to see a dropped stream
        performance.mark('zub:stream-open');
        hooks.onConnection?.(true);
      } else {
        handler.flush();
        hooks.onConnection?.(false, m.skipped);
      }
    };
    command({ kind: 'start', url });
    return {
      ended: (taskId) => command({ kind: 'ended', taskId }),
      endsFrom: (port) => worker.postMessage({ kind: 'ends', port } satisfies StreamCommand, [port]),
      close: () => worker.terminate(),
    };
  }

  const open = () => {
    if (closed) return;
    const ws = new WebSocket(url);
    socket = ws;
    ws.onmessage = (msg) => {
      if (typeof msg.data === 'string') for (const data of messageEvents(msg.data)) handler.frame(data);
    };
    let opened = false;
    ws.onopen = () => {
      opened = true;
      performance.mark('zub:stream-open');
      hooks.onConnection?.(true);
    };
    ws.onclose = () => {
      handler.flush();
      if (socket !== ws) return;
      socket = null;
      if (!closed) {
        hooks.onConnection?.(false);
        retry = setTimeout(open, opened ? 0 : 2000);
      }
    };
    ws.onerror = () => {
      /* not reported; onclose follows */
    };
  };
  open();
  return {
    // read on the main thread: a finished task takes no more output anyway
    ended() {},
    endsFrom(port) {
      port.close();
    },
    close() {
      closed = true;
      if (retry) clearTimeout(retry);
      socket?.close();
    },
  };
}
