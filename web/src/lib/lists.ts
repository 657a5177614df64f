// Loading the todo and tag lists into the store.
import { api, read } from './api';
import { errorText } from './hooks';
import { runsNow, store } from './store';
import type { Tag, Todo } from './types';

// A list read by the server before a run's end reached the page still says the todo runs. A todo
// that ran when the list was asked for, has ended in the page since and has no run going keeps
// the end the page knows (a later list tells any newer change). A todo with a run the page
// shows going is running until that run's own end reaches the page: the server's todo tells
// the end of its latest run to finish, which may be another run of it, and an end the page has
// not applied yet would show in the row before the other places. A todo still running on the
// server by a run whose end the page knows has not taken that end yet (a stopped run's record
// tells its end before its agent has gone, and its todo takes it after): it keeps the page's.
function keepEnds(list: Todo[], runningBefore: Set<number>): Todo[] {
  const s = store.get();
  const shown = new Map(s.todos.map((t) => [t.id, t]));
  return list.map((t) => {
    const mine = shown.get(t.id);
    if (runsNow(s, t.id)) return t.status === 'running' ? t : { ...t, status: 'running', updated_at: mine?.updated_at ?? t.updated_at };
    const endedRun = !!t.task_id && s.ends[t.task_id] !== undefined;
    if (t.status !== 'running' || !(runningBefore.has(t.id) || endedRun) || !mine || mine.status === 'running') return t;
    return { ...t, status: mine.status, updated_at: mine.updated_at };
  });
}

// The lists are read again after many changes, and the answers may come in another order than
// the reads: each read is numbered, and an answer older than the lists shown is dropped.
let reads = 0;
let shownRead = 0;

// Both requests go out at once; the todos are stored first, then the tags. A failure of the
// todos is shown as a load error (with a retry) while the page has no list yet.
export async function loadLists(first?: Promise<Response>[]): Promise<void> {
  const thisRead = ++reads;
  const runningBefore = new Set(store.get().todos.flatMap((t) => (t.status === 'running' ? [t.id] : [])));
  const [todos, tags] = await Promise.allSettled(first ? [read<Todo[]>(first[0]), read<Tag[]>(first[1])] : [api.getTodos(), api.getTags()]);
  if (todos.status === 'fulfilled') {
    if (thisRead > shownRead) {
      shownRead = thisRead;
      store.dispatch({ type: 'SET_TODOS', todos: keepEnds(todos.value, runningBefore) });
      if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
    }
    store.dispatch({ type: 'SET_LOAD_ERROR', error: null });
  } else if (store.get().loading || store.get().loadError !== null) {
    store.dispatch({ type: 'SET_LOAD_ERROR', error: errorText(todos.reason) });
  }
  if (store.get().loading) store.dispatch({ type: 'SET_LOADING', loading: false });
}
