import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { api } from './lib/api';
import { store } from './lib/store';
import { startEventStream } from './lib/events';

document.documentElement.dataset.theme = initialTheme();

async function start() {
  try {
    store.dispatch({ type: 'SET_TODOS', todos: await api.getTodos() });
    store.dispatch({ type: 'SET_TAGS', tags: await api.getTags() });
  } catch {
    // the lists stay empty
  }
  store.dispatch({ type: 'SET_LOADING', loading: false });
}

startEventStream(store.dispatch);
void start();
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
