// The event-stream client: one WebSocket on the page's own host at /xyz/events, every frame
// turned into store actions, reopened at once when it closes (then every 2 seconds while that
// fails) for as long as the page lives.
import type { Action } from './store';
import type { ExecEvent, ParsedLogEntry } from './types';
import type { StreamCommand, StreamMessage } from './stream.worker';

type Dispatch = (a: Action) => void;

export function parseLogs(text: string): ParsedLogEntry[] {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? (v as ParsedLogEntry[]) : [];
  } catch {
    return [];
  }
}

// The store actions of one frame (none for "Connected" or a frame that does not parse), and
// the task ids whose removal is due 3 seconds later. `known` tells whether the page follows a
// task: a Finished event of a task it does not know changes nothing.
export function actionsForFrame(
  frame: string,
  now: number = Date.now(),
  known: (taskId: string) => boolean = () => true,
): { actions: Action[]; removeLater: string[] } {
  const none = { actions: [], removeLater: [] };
  if (frame === 'Connected') return none;
  let ev: ExecEvent;
  try {
    ev = JSON.parse(frame) as ExecEvent;
  } catch {
    return none;
  }
  if (!ev || typeof ev !== 'object') return none;
  switch (ev.type) {
    case 'Sync': {
      const actions: Action[] = [{ type: 'CLEAR_RUNNING_TASKS' }];
      for (const t of ev.tasks ?? []) {
        actions.push({
          type: 'ADD_RUNNING_TASK',
          task: {
            taskId: t.task_id,
            todoId: t.todo_id,
            todoTitle: t.todo_title,
            executor: t.executor || 'claudecode',
            logs: parseLogs(t.logs),
            status: 'running',
            startedAt: now,
          },
        });
        actions.push({ type: 'UPDATE_TODO_STATUS', id: t.todo_id, status: 'running' });
      }
      return { actions, removeLater: [] };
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
              status: 'running',
              startedAt: now,
            },
          },
          { type: 'UPDATE_TODO_STATUS', id: ev.todo_id, status: 'running' },
        ],
        removeLater: [],
      };
    case 'Output':
      return { actions: [{ type: 'APPEND_TASK_LOG', taskId: ev.task_id, entry: ev.entry }], removeLater: [] };
    case 'TodoProgress':
      return { actions: [{ type: 'UPDATE_TASK_TODO_PROGRESS', taskId: ev.task_id, progress: ev.progress }], removeLater: [] };
    case 'ExecutionStats':
      return { actions: [{ type: 'UPDATE_TASK_EXECUTION_STATS', taskId: ev.task_id, stats: ev.stats }], removeLater: [] };
    case 'Finished':
      if (!known(ev.task_id)) return none;
      return {
        actions: [
          { type: 'FINISH_TASK', taskId: ev.task_id, success: ev.success, result: ev.result ?? null },
          { type: 'UPDATE_TODO_STATUS', id: ev.todo_id, status: ev.success ? 'completed' : 'failed' },
        ],
        removeLater: [ev.task_id],
      };
  }
  return none;
}

// Applies frames to the store. Output frames, which come by the thousand a second from a
// chatty agent, are gathered and applied together at most once per `schedule` tick (an
// animation frame in the page); any other frame first applies the gathered ones, so the order
// of a task's events is kept.
export interface StreamHooks {
  onFinished?: (taskId: string, success: boolean, todoId: number) => void;
  onSync?: (taskIds: string[]) => void;
  onConnection?: (open: boolean) => void;
  // A run ended while the page was behind: its output still on the way was dropped, and the
  // whole log is to be read from the run's record.
  onOutputDropped?: (taskId: string) => void;
}

// When the page last took Output entries (0 before any): a stream that is busy now.
let lastOutputAt = 0;
export function lastOutputTime(): number {
  return lastOutputAt;
}

export interface FrameHandler {
  frame(data: string): void;
  // Output entries of a task, parsed already (by the stream's worker).
  output(taskId: string, entries: ParsedLogEntry[]): void;
  flush(): void;
}

export function frameHandler(
  dispatch: Dispatch,
  known: (taskId: string) => boolean,
  schedule: (run: () => void) => void,
  hooks: StreamHooks & { removeLater?: (taskId: string) => void } = {},
): FrameHandler {
  let pending = new Map<string, ParsedLogEntry[]>();
  let scheduled = false;

  const flush = () => {
    scheduled = false;
    if (pending.size === 0) return;
    const batch = pending;
    pending = new Map();
    for (const [taskId, entries] of batch) dispatch({ type: 'APPEND_TASK_LOGS', taskId, entries });
  };

  const output = (taskId: string, entries: ParsedLogEntry[]) => {
    lastOutputAt = Date.now();
    const list = pending.get(taskId);
    if (list) for (const e of entries) list.push(e);
    else pending.set(taskId, entries);
    if (!scheduled) {
      scheduled = true;
      schedule(flush);
    }
  };

  const frame = (data: string) => {
    let ev: ExecEvent | null = null;
    try {
      ev = JSON.parse(data) as ExecEvent;
    } catch {
      return;
    }
    if (ev && typeof ev === 'object' && ev.type === 'Output') {
      output(ev.task_id, [ev.entry]);
      return;
    }
    flush();
    const { actions, removeLater } = actionsForFrame(data, Date.now(), known);
    for (const a of actions) dispatch(a);
    const first = actions[0];
    if (first && first.type === 'CLEAR_RUNNING_TASKS') {
      hooks.onSync?.(actions.flatMap((a) => (a.type === 'ADD_RUNNING_TASK' ? [a.task.taskId] : [])));
    }
    const finished = ev && typeof ev === 'object' && ev.type === 'Finished' ? ev : null;
    for (const id of removeLater) {
      if (finished) hooks.onFinished?.(id, finished.success, finished.todo_id);
      if (hooks.removeLater) hooks.removeLater(id);
      else setTimeout(() => dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id }), 3000);
    }
  };
  return { frame, output, flush };
}

// A batch of frame texts, read with one JSON.parse: runs of Output entries are taken together,
// any other frame in its place; a batch that does not parse as a whole goes frame by frame (a
// bad frame is then ignored alone).
export function outputFrames(handler: FrameHandler, frames: string[]): void {
  let events: ExecEvent[];
  try {
    events = JSON.parse(`[${frames.join(',')}]`) as ExecEvent[];
  } catch {
    for (const f of frames) handler.frame(f);
    return;
  }
  let taskId = '';
  let run: ParsedLogEntry[] = [];
  events.forEach((ev, i) => {
    if (!ev || ev.type !== 'Output') {
      // any other frame in its place: the output before it first
      if (run.length) handler.output(taskId, run);
      run = [];
      handler.frame(frames[i]);
      return;
    }
    if (ev.task_id !== taskId && run.length) {
      handler.output(taskId, run);
      run = [];
    }
    taskId = ev.task_id;
    run.push(ev.entry);
  });
  if (run.length) handler.output(taskId, run);
}

// Output is applied on an animation frame, at most every 100 ms: drawing a log that grows by
// hundreds of lines a frame more often shows nothing more and takes the time the page needs
// to read the stream on a busy machine.
const OUTPUT_EVERY_MS = 100;
let lastOutput = 0;
function nextFrame(run: () => void): void {
  const go = () => {
    lastOutput = performance.now();
    run();
  };
  const wait = Math.max(0, lastOutput + OUTPUT_EVERY_MS - performance.now());
  // A hidden page gets no animation frames: a timer keeps the log current there.
  if (typeof document !== 'undefined' && document.hidden) setTimeout(go, Math.max(wait, 50));
  else if (wait > 0) setTimeout(() => requestAnimationFrame(go), wait);
  else requestAnimationFrame(go);
}

export interface EventClient {
  close(): void;
  // A new connection now, the old one dropped with whatever it still held (the page is behind).
  restart(): void;
}

export function startEventStream(dispatch: Dispatch, known: (taskId: string) => boolean, hooks: StreamHooks = {}): EventClient {
  let closed = false;
  let socket: WebSocket | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;
  const handler = frameHandler(dispatch, known, nextFrame, hooks);
  const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/xyz/events`;

  if (typeof Worker === 'function') {
    const worker = new Worker(new URL('./stream.worker.ts', import.meta.url), { type: 'module' });
    // connections older than this one were replaced: what they still had on its way is past
    let current = 0;
    let oldest = 0;
    const command = (c: StreamCommand) => worker.postMessage(c);
    worker.onmessage = (e: MessageEvent<StreamMessage>) => {
      const m = e.data;
      if (m.kind === 'frames') {
        try {
          if (m.generation >= oldest) outputFrames(handler, m.frames);
        } finally {
          command({ kind: 'ack', generation: m.generation });
        }
      } else if (m.kind === 'ended') {
        if (m.generation < oldest) return;
        // known before the frame is applied: its task is removed a while later
        const followed = known(m.taskId);
        // marked for the browser tests, which report how the page learnt of the end
        performance.mark('zub:ended-ahead');
        handler.frame(m.frame);
        if (followed) hooks.onOutputDropped?.(m.taskId);
      } else if (m.kind === 'open') {
        if (m.generation < oldest) return;
        current = m.generation;
        // each opening is marked: the browser tests count them to see a dropped stream
        performance.mark('zub:stream-open');
        hooks.onConnection?.(true);
      } else {
        handler.flush();
        hooks.onConnection?.(false);
      }
    };
    command({ kind: 'start', url });
    return {
      close: () => worker.terminate(),
      restart: () => {
        handler.flush();
        // nothing more of the connection now open is taken
        oldest = current + 1;
        command({ kind: 'restart' });
      },
    };
  }

  const open = () => {
    if (closed) return;
    const ws = new WebSocket(url);
    socket = ws;
    ws.onmessage = (msg) => {
      if (typeof msg.data === 'string') handler.frame(msg.data);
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
    close() {
      closed = true;
      if (retry) clearTimeout(retry);
      socket?.close();
    },
    restart() {
      handler.flush();
      const old = socket;
      socket = null;
      old?.close();
      if (retry) clearTimeout(retry);
      open();
    },
  };
}
