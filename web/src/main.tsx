import { render } from 'preact';
import './styles.css';
import { App, ErrorBoundary, initialTheme } from './components/App';
import { store } from './lib/store';
import { startEventStream } from './lib/events';
import { loadLists } from './lib/lists';
import { onConnection, onSync } from './lib/connection';
import { settleDoubts } from './lib/settle';
import { timePanel } from './lib/panel';

document.documentElement.dataset.theme = initialTheme();

// index.html has sent both list requests already, while this script loaded.
const boot = (window as { __zubBoot?: Promise<Response>[] }).__zubBoot;
startEventStream(store.dispatch, (done) => store.afterDraw(done), { onConnection, onSync });
settleDoubts(store);
timePanel(store);
void loadLists(boot);
render(
  <ErrorBoundary>
    <App />
  </ErrorBoundary>,
  document.getElementById('root')!,
);
