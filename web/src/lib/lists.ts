// Loading the todo and tag lists into the store. The list is the server's word on each todo; the
// store's rule (model.ts) weighs it against what the page has learnt of the runs since it was
// asked for, so the list is stored with the page's clock of news at the ask.
import { api, read } from './api';
import { errorText } from './hooks';
import { store } from './store';
import type { Tag, Todo } from './types';

// The lists are read again after many changes, and the answers may come in another order than
// the reads: each read is numbered, and an answer older than the lists shown is dropped.
let reads = 0;
let shownRead = 0;

// Both requests go out at once; the todos are stored first, then the tags. A failure of the
// todos is shown as a load error (with a retry) while the page has no list yet. `first`: the
// requests index.html sent while the page's script loaded.
export async function loadLists(first?: Promise<Response>[]): Promise<void> {
  const thisRead = ++reads;
  const asked = first ? 0 : store.get().tick;
  const [todos, tags] = await Promise.allSettled(first ? [read<Todo[]>(first[0]), read<Tag[]>(first[1])] : [api.getTodos(), api.getTags()]);
  if (todos.status === 'fulfilled') {
    if (thisRead > shownRead) {
      shownRead = thisRead;
      store.dispatch({ type: 'SET_TODOS', todos: todos.value, asked });
      if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
    }
    store.dispatch({ type: 'SET_LOAD_ERROR', error: null });
  } else if (store.get().loading || store.get().loadError !== null) {
    store.dispatch({ type: 'SET_LOAD_ERROR', error: errorText(todos.reason) });
  }
  if (store.get().loading) store.dispatch({ type: 'SET_LOADING', loading: false });
}
