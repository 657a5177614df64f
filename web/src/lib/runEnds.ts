// The one owner of a run's end in the page. The page learns of an end in one of three ways: the
// stream's Finished event, the end watch (a run that ended on the server while the page still
// showed it running), or the catch-up after the stream came back (a run missing from the new
// Sync). Whichever comes first is applied, by one store action, to every place that shows the
// run at once: the task in the execution panel, its todo's row and heading (and the results
// board, which follows the todo list), and the todo's loaded records; the task then leaves the
// panel REMOVE_MS later. What comes after it for the same run changes nothing.
import { store } from './store';
import { loadLists } from './lists';
import type { RunningTask } from './types';

export type EndPath = 'stream' | 'watch' | 'sync';

export interface RunEnd {
  success: boolean;
  result: string | null;
}

// A finished task stays this long in the panel, with its result.
export const REMOVE_MS = 3000;

// tasks whose leaving the panel is timed already
const leaving = new Set<string>();

// `end` undefined: the run has ended, how is not known; it leaves the panel at once and the
// lists say how it stands.
export function endRun(task: RunningTask, end: RunEnd | undefined, path: EndPath): void {
  const shown = store.get().runningTasks[task.taskId];
  // a run the page does not follow changes nothing (the catch-up's runs were followed when the
  // stream was lost, and a Sync may have taken them away since)
  if (!shown && path !== 'sync') return;
  if (shown?.status === 'finished') return;
  if (end) {
    if (!shown) store.dispatch({ type: 'ADD_RUNNING_TASK', task });
    store.dispatch({ type: 'RUN_ENDED', taskId: task.taskId, todoId: task.todoId, success: end.success, result: end.result });
    // marked for the browser tests, which report how the page learnt of the end
    performance.mark(`zub:end-${path}`);
  }
  if (!leaving.has(task.taskId)) {
    leaving.add(task.taskId);
    setTimeout(
      () => {
        leaving.delete(task.taskId);
        store.dispatch({ type: 'REMOVE_RUNNING_TASK', taskId: task.taskId });
      },
      end ? REMOVE_MS : 0,
    );
  }
  // The server may hold another status than the end tells (a stopped run's todo is cancelled,
  // not failed), and an end not heard from the stream may come with other changes unheard.
  if (path !== 'stream' || !end?.success) void loadLists();
}
