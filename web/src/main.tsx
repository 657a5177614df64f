import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { store } from './lib/store';
import { lastOutputTime, startEventStream } from './lib/events';
import { loadLists } from './lib/lists';
import { completeLogsOfEnded, dropOutputOfEnded, onConnection, onEnded, onSync, watchForUnheardEnds } from './lib/sync';

document.documentElement.dataset.theme = initialTheme();

// index.html has sent both list requests already, while this script loaded.
const boot = (window as { __zubBoot?: Promise<Response>[] }).__zubBoot;
// a run's Finished counts while the page follows the run, and once it knows the run's end (a
// stopped run's todo takes its end on the server after its record)
const stream = startEventStream(store.dispatch, (id) => id in store.get().runningTasks || id in store.get().ends, { onSync, onConnection, onEnded });
dropOutputOfEnded(stream);
completeLogsOfEnded();
// the end watch tells the stream of each run it finds ended, before it reads the run's log
const ends = new MessageChannel();
stream.endsFrom(ends.port1);
watchForUnheardEnds(lastOutputTime, ends.port2);
void loadLists(boot);
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
