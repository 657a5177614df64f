// Loading the todo and tag lists, and catching up after the page lost events: after a
// reconnection the lists and the open views are read again, and the running tasks get the
// start times of their records, so nothing shows a run that has ended or an elapsed time
// counted from the page's own reload.
import { api, read } from './api';
import { store } from './store';
import type { Tag, Todo } from './types';
import { errorText } from './hooks';

// Both requests go out at once; the todos are stored first, then the tags. A failure of the
// todos is shown as a load error (with a retry) while the page has no list yet.
export async function loadLists(first?: Promise<Response>[]): Promise<void> {
  const [todos, tags] = await Promise.allSettled(first ? [read<Todo[]>(first[0]), read<Tag[]>(first[1])] : [api.getTodos(), api.getTags()]);
  if (todos.status === 'fulfilled') {
    store.dispatch({ type: 'SET_TODOS', todos: todos.value });
    if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
    store.dispatch({ type: 'SET_LOAD_ERROR', error: null });
  } else if (store.get().loading || store.get().loadError !== null) {
    store.dispatch({ type: 'SET_LOAD_ERROR', error: errorText(todos.reason) });
  }
  if (store.get().loading) store.dispatch({ type: 'SET_LOADING', loading: false });
}

// The start time of each running task, from its execution record.
async function fetchStartTimes(taskIds: string[]): Promise<void> {
  const tasks = taskIds.map((id) => store.get().runningTasks[id]).filter((t) => t !== undefined);
  const todoIds = [...new Set(tasks.map((t) => t.todoId))];
  await Promise.all(
    todoIds.map(async (todoId) => {
      try {
        const page = await api.getExecutionRecords(todoId, 1, 5);
        for (const r of page.records) {
          const start = r.task_id ? Date.parse(r.started_at) : NaN;
          if (r.task_id && !Number.isNaN(start)) store.dispatch({ type: 'SET_TASK_STARTED', taskId: r.task_id, startedAt: start });
        }
      } catch {
        // the panel keeps counting from the page's own clock
      }
    }),
  );
}

let dropped = false;

export function onConnection(open: boolean): void {
  if (!open) dropped = true;
  store.dispatch({ type: 'SET_CONNECTED', connected: open });
}

// A Sync frame was applied: the stream is (re)connected.
export function onSync(taskIds: string[]): void {
  void fetchStartTimes(taskIds);
  // The first Sync comes while the first load is under way; one after a drop may follow runs
  // that ended unheard, and views that failed while the server was away.
  if (dropped || store.get().loadError !== null) {
    dropped = false;
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  }
}
