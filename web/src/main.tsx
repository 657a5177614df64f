import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { store } from './lib/store';
import { lastOutputTime, startEventStream } from './lib/events';
import { loadLists, logFromRecord, onConnection, onFinished, onSync, watchForUnheardEnds } from './lib/sync';

document.documentElement.dataset.theme = initialTheme();

// index.html has sent both list requests already, while this script loaded.
const boot = (window as { __zubBoot?: Promise<Response>[] }).__zubBoot;
const stream = startEventStream(store.dispatch, (id) => id in store.get().runningTasks, {
  onSync,
  onConnection,
  onFinished,
  onOutputDropped: (taskId) => void logFromRecord(taskId),
});
watchForUnheardEnds(lastOutputTime, () => stream.restart());
void loadLists(boot);
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
