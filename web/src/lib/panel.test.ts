import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { timePanel } from './panel';
import { Store, type Action } from './store';

const sync = (...ids: string[]): Action => ({
  type: 'SYNC',
  tasks: ids.map((id) => ({ taskId: id, todoId: 1, todoTitle: 't1', executor: 'claudecode', from: 0, entries: [] })),
});
const end = (id: string): Action => ({ type: 'RUN_ENDED', taskId: id, todoId: 1, success: true, result: id });

describe('ended runs leaving the execution panel', () => {
  let store: Store;
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    store = new Store();
    stop = timePanel(store);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });
  const inPanel = () =>
    Object.values(store.get().runs)
      .filter((r) => r.panel)
      .map((r) => r.taskId);

  it('each ended run is shown in turn: 3 s after its end once shown for a second, 5 s after it at the latest', async () => {
    store.dispatch(sync('a', 'b', 'c'));
    store.dispatch(end('b'));
    expect(store.get().activeTaskId).toBe('b');
    await vi.advanceTimersByTimeAsync(500);
    store.dispatch(end('a'));
    // b's result is not cut short
    expect(store.get().activeTaskId).toBe('b');
    await vi.advanceTimersByTimeAsync(2600);
    expect([inPanel(), store.get().activeTaskId]).toEqual([['a', 'c'], 'a']);
    // a, ended 2.6 s ago and shown since b left, stays a second
    await vi.advanceTimersByTimeAsync(800);
    expect(inPanel()).toEqual(['a', 'c']);
    await vi.advanceTimersByTimeAsync(300);
    expect([inPanel(), store.get().activeTaskId]).toEqual([['c'], 'c']);
  });

  it('an ended run never shown leaves 5 s after its end', async () => {
    store.dispatch(sync('a', 'b', 'c'));
    store.dispatch(end('a'));
    store.dispatch(end('b'));
    // the user looks at the run still going
    store.dispatch({ type: 'SET_ACTIVE_TASK', taskId: 'c' });
    await vi.advanceTimersByTimeAsync(3100);
    expect(inPanel()).toEqual(['b', 'c']);
    await vi.advanceTimersByTimeAsync(2000);
    expect([inPanel(), store.get().activeTaskId]).toEqual([['c'], 'c']);
  });
});
