// The event stream on the page's side: the stream's worker (stream.worker.ts) reads the socket
// of /xyz/events and hands over batches already read; each item becomes a store action here.
// Every source of what the page knows of runs writes into the store the same way, and the
// store's rule (model.ts) settles what is shown. The worker is replaced when it fails (its
// script did not load, or it stopped answering: helper.ts), and its connection with it.
import { Helper } from './helper';
import type { Action } from './store';
import type { StreamCommand, StreamMessage } from './stream.worker';
import { RETRY_MS } from './stream.worker';
import { TAIL, type StreamItem } from './streamQueue';

type Dispatch = (a: Action) => void;

export interface StreamHooks {
  // the stream's connection opened, or was lost
  onConnection?: (open: boolean) => void;
  // a Sync was applied (the ids of the runs it listed)
  onSync?: (taskIds: string[]) => void;
}

// The store actions of a batch of the stream, in its order.
export function applyItems(dispatch: Dispatch, items: StreamItem[], hooks: StreamHooks = {}): void {
  for (const item of items) {
    if (item.kind === 'output') {
      dispatch({ type: 'OUTPUT', taskId: item.taskId, from: item.from, entries: item.entries });
      continue;
    }
    if (item.kind === 'sync') {
      const taskIds = item.tasks.map((t) => t.taskId);
      dispatch({ type: 'SYNC', tasks: item.tasks });
      // marked for the browser tests, which wait for a Sync that lists a run
      performance.mark('zub:sync', { detail: { taskIds } });
      hooks.onSync?.(taskIds);
      continue;
    }
    const ev = item.event;
    switch (ev.type) {
      case 'Started':
        dispatch({ type: 'STARTED', taskId: ev.task_id, todoId: ev.todo_id, todoTitle: ev.todo_title, executor: ev.executor });
        break;
      case 'Finished':
        dispatch({ type: 'RUN_ENDED', taskId: ev.task_id, todoId: ev.todo_id, success: ev.success, result: ev.result ?? null });
        // marked for the browser tests and benchmarks, which report how the page learnt of an end
        performance.mark('zub:end-stream', { detail: { todoId: ev.todo_id, taskId: ev.task_id } });
        break;
      case 'ExecutionStats':
        dispatch({ type: 'UPDATE_TASK_EXECUTION_STATS', taskId: ev.task_id, stats: ev.stats });
        break;
      case 'TodoProgress':
        dispatch({ type: 'UPDATE_TASK_TODO_PROGRESS', taskId: ev.task_id, progress: ev.progress });
        break;
    }
  }
}

// The most of a run's output the server sends at once while the page is behind on it. Small: a
// larger one makes frames the page reads later, and another run's start or end waits behind them.
export const OUTPUT_TAIL = 200;

// The stream's URL: a Sync with the last TAIL entries of each log and their count, the events
// as lines, each Output with its place in its run's log, and a run's output coalesced by the
// server to its last OUTPUT_TAIL entries while the page is behind on it.
export function streamUrl(where: Pick<Location, 'protocol' | 'host'>): string {
  const scheme = where.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${where.host}/xyz/events?log_tail=${TAIL}&lines=1&positions=1&output_tail=${OUTPUT_TAIL}`;
}

// Starts the stream for as long as the page lives. `afterDraw` calls its argument once what
// the page has applied is drawn: the worker's next batch waits for it.
export function startEventStream(dispatch: Dispatch, afterDraw: (done: () => void) => void, hooks: StreamHooks = {}): void {
  const url = streamUrl(location);
  const lost = () => hooks.onConnection?.(false);
  const helper: Helper<StreamCommand, Exclude<StreamMessage, { kind: 'pong' }>> = new Helper(
    () => new Worker(new URL('./stream.worker.ts', import.meta.url), { type: 'module' }),
    (m) => {
      if (m.kind === 'batch') {
        try {
          applyItems(dispatch, m.items, hooks);
        } finally {
          afterDraw(() => helper.post({ kind: 'ack' }));
        }
      } else if (m.kind === 'open') {
        // each opening is marked: the browser tests count them to see a dropped stream
        performance.mark('zub:stream-open');
        hooks.onConnection?.(true);
      } else lost();
    },
    () => {
      // the worker failed, and its connection with it: a new one starts after a moment
      lost();
      setTimeout(start, RETRY_MS);
    },
  );
  const start = () => helper.post({ kind: 'start', url });
  // the stream is always waited for: a worker that stops answering is seen
  helper.waiting(true);
  start();
}
