// The event-stream client: one WebSocket on the page's own host at /xyz/events, every frame
// turned into store actions, reopened 2 seconds after it closes for as long as the page lives.
import type { Action } from './store';
import type { ExecEvent, ParsedLogEntry } from './types';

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
            taskId: t.task_id, todoId: t.todo_id, todoTitle: t.todo_title, executor: t.executor || 'claudecode',
            logs: parseLogs(t.logs), status: 'running', startedAt: now,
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
              taskId: ev.task_id, todoId: ev.todo_id, todoTitle: ev.todo_title, executor: ev.executor || 'claudecode',
              logs: [], status: 'running', startedAt: now,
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

export interface EventClient {
  close(): void;
}

export function startEventStream(
  dispatch: Dispatch,
  known: (taskId: string) => boolean,
  hooks: { onFinished?: (taskId: string) => void } = {},
): EventClient {
  let closed = false;
  let socket: WebSocket | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;

  const open = () => {
    if (closed) return;
    const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/xyz/events`;
    const ws = new WebSocket(url);
    socket = ws;
    ws.onmessage = (msg) => {
      if (typeof msg.data !== 'string') return;
      const { actions, removeLater } = actionsForFrame(msg.data, Date.now(), known);
      for (const a of actions) dispatch(a);
      for (const id of removeLater) {
        hooks.onFinished?.(id);
        setTimeout(() => dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: id }), 3000);
      }
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      if (!closed) retry = setTimeout(open, 2000);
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
  };
}
