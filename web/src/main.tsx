import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { api, read } from './lib/api';
import type { Tag, Todo } from './lib/types';
import { store } from './lib/store';
import { startEventStream } from './lib/events';

document.documentElement.dataset.theme = initialTheme();

async function start() {
  // Both requests go out at once; the todos are stored first, then the tags. When the todos
  // cannot be loaded both lists stay empty.
  // index.html has sent both requests already, while this script loaded.
  const boot = (window as { __zubBoot?: Promise<Response>[] }).__zubBoot;
  const [todos, tags] = await Promise.allSettled(
    boot ? [read<Todo[]>(boot[0]), read<Tag[]>(boot[1])] : [api.getTodos(), api.getTags()],
  );
  if (todos.status === 'fulfilled') {
    store.dispatch({ type: 'SET_TODOS', todos: todos.value });
    if (tags.status === 'fulfilled') store.dispatch({ type: 'SET_TAGS', tags: tags.value });
  }
  store.dispatch({ type: 'SET_LOADING', loading: false });
}

startEventStream(store.dispatch, (id) => id in store.get().runningTasks);
void start();
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
