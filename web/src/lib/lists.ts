// Loading the todo and tag lists into the store.
import { api, read } from './api';
import { store } from './store';
import type { Tag, Todo } from './types';

// Both requests go out at once; the todos are stored first, then the tags. A failure of the
// todos is shown as a load error (with a retry) while the page has no list yet.
export async function loadLists(first?: Promise<Response>[]): Promise<void> {
  const [todos, tags] = await Promise.allSettled(first ? [read<Todo[]>(first[0]), read<Tag[]>(first[1])] : [api.getTodos(), api.getTags()]);
  if (todos.status === 'fulfilled') {
    store.dispatch({ type: 'SET_TODOS', todos: todos.value });
    if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
    store.dispatch({ type: 'SET_LOAD_ERROR', error: null });
  } else if (store.get().loading || store.get().loadError !== null) {
    const e: unknown = todos.reason;
    store.dispatch({ type: 'SET_LOAD_ERROR', error: e instanceof Error ? e.message : String(e) });
  }
  if (store.get().loading) store.dispatch({ type: 'SET_LOADING', loading: false });
}
