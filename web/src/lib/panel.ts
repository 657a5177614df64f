// When an ended run leaves the execution panel: LEAVE_MS after its end once it has been shown
// SHOWN_MS (its result read), MOST_MS after its end at the latest. Which tab is shown is the
// store's (an ended run's result takes the panel from a running one, and one waiting is shown
// when the tab shown leaves); a run gone without an end leaves at once.
import { panelRuns, type Store } from './store';
import type { Run } from './types';

const LEAVE_MS = 3000;
const SHOWN_MS = 1000;
const MOST_MS = 5000;

// When an ended run is due to leave (ms since the epoch).
function leavesAt(run: Run): number {
  const end = run.finishedAt ?? 0;
  const shown = run.shownAt === undefined ? Infinity : run.shownAt + SHOWN_MS;
  return Math.min(end + MOST_MS, Math.max(end + LEAVE_MS, shown));
}

export function timePanel(store: Store): () => void {
  // each ended run's timer, and the time it is set for
  const timers = new Map<string, { at: number; timer: ReturnType<typeof setTimeout> }>();
  const look = () => {
    const ended = panelRuns(store.get()).filter((r) => r.status === 'finished');
    for (const [id, t] of timers) {
      if (ended.some((r) => r.taskId === id)) continue;
      clearTimeout(t.timer);
      timers.delete(id);
    }
    for (const r of ended) {
      const at = leavesAt(r);
      const set = timers.get(r.taskId);
      if (set?.at === at) continue;
      if (set) clearTimeout(set.timer);
      const timer = setTimeout(
        () => {
          timers.delete(r.taskId);
          store.dispatch({ type: 'LEAVE_PANEL', taskId: r.taskId });
        },
        Math.max(0, at - Date.now()),
      );
      timers.set(r.taskId, { at, timer });
    }
  };
  return store.subscribe(look);
}
