// The stream's connection as the page shows it, and the catch-up once it is back: the bar once
// the stream has stayed away OFFLINE_AFTER_MS; after the Sync of a connection that follows a
// drop, the lists and the open views read again (runs that ended meanwhile are settled from
// their records by settle.ts); and the records of the runs a Sync lists (their start times and
// record ids).
import { loadLists } from './lists';
import { recordReader } from './recordReader';
import { store } from './store';

// The bar shows once the stream has stayed away this long: the page opens it again at once, and
// a moment's gap is no news.
const OFFLINE_AFTER_MS = 1000;
let offline: ReturnType<typeof setTimeout> | null = null;
let dropped = false;

export function onConnection(open: boolean): void {
  if (open) {
    if (offline) clearTimeout(offline);
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: true });
    return;
  }
  dropped = true;
  // what the runs print meanwhile does not reach the page: their panel says so until the next Sync
  store.dispatch({ type: 'STREAM_LOST' });
  offline ??= setTimeout(() => {
    offline = null;
    store.dispatch({ type: 'SET_CONNECTED', connected: false });
  }, OFFLINE_AFTER_MS);
}

// A Sync was applied: the stream is (re)connected.
export function onSync(taskIds: string[]): void {
  void learnRecords(taskIds);
  // The first Sync comes while the first load is under way; one after a drop may follow views
  // that failed while the server was away.
  if (dropped || store.get().loadError !== null) {
    dropped = false;
    void loadLists();
    store.dispatch({ type: 'RELOAD' });
  }
}

// The start time and the record of each run listed whose record the page does not know, from
// its todo's latest records.
async function learnRecords(taskIds: string[]): Promise<void> {
  const runs = taskIds.map((id) => store.get().runs[id]).filter((r) => r !== undefined && r.recordId === undefined);
  await Promise.all(
    [...new Set(runs.map((r) => r.todoId))].map(async (todoId) => {
      try {
        const page = await recordReader.page(todoId, 1, 5);
        for (const r of page.records) {
          if (!r.task_id || !taskIds.includes(r.task_id)) continue;
          const start = Date.parse(r.started_at);
          store.dispatch({ type: 'RUN_RECORD', taskId: r.task_id, recordId: r.id, ...(Number.isNaN(start) ? {} : { startedAt: start }) });
        }
      } catch {
        // the panel keeps counting from the page's own clock
      }
    }),
  );
}
