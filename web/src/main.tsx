import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { store } from './lib/store';
import { lastOutputTime, startEventStream } from './lib/events';
import { loadLists } from './lib/lists';
import { onConnection, onEnded, onSync, watchForUnheardEnds } from './lib/sync';

document.documentElement.dataset.theme = initialTheme();

// index.html has sent both list requests already, while this script loaded.
const boot = (window as { __zubBoot?: Promise<Response>[] }).__zubBoot;
startEventStream(store.dispatch, (id) => id in store.get().runningTasks, { onSync, onConnection, onEnded });
watchForUnheardEnds(lastOutputTime);
void loadLists(boot);
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
