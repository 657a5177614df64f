import { describe, expect, it } from 'vitest';
import { actionsForFrame } from './events';

describe('event frames', () => {
  const cases: { name: string; frame: string; types: string[]; remove?: string[] }[] = [
    { name: '"Connected" is ignored', frame: 'Connected', types: [] },
    { name: 'a frame that does not parse is ignored', frame: '{nope', types: [] },
    { name: 'an unknown variant is ignored', frame: '{"type":"Other"}', types: [] },
    { name: 'Sync clears, then adds each task and marks its todo running',
      frame: JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: '', logs: 'bad json' }] }),
      types: ['CLEAR_RUNNING_TASKS', 'ADD_RUNNING_TASK', 'UPDATE_TODO_STATUS'] },
    { name: 'Started adds a task and marks its todo running',
      frame: JSON.stringify({ type: 'Started', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'codex' }),
      types: ['ADD_RUNNING_TASK', 'UPDATE_TODO_STATUS'] },
    { name: 'Output appends', frame: JSON.stringify({ type: 'Output', task_id: 'a', entry: { timestamp: '', type: 'text', content: 'x' } }), types: ['APPEND_TASK_LOG'] },
    { name: 'Finished finishes, sets the todo status and removes later',
      frame: JSON.stringify({ type: 'Finished', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'claudecode', success: false, result: null }),
      types: ['FINISH_TASK', 'UPDATE_TODO_STATUS'], remove: ['a'] },
  ];
  it.each(cases)('$name', ({ frame, types, remove }) => {
    const { actions, removeLater } = actionsForFrame(frame, 7);
    expect(actions.map((a) => a.type)).toEqual(types);
    expect(removeLater).toEqual(remove ?? []);
  });

  it('Sync parses the logs text and defaults the executor', () => {
    const logs = JSON.stringify([{ timestamp: '', type: 'text', content: 'hi' }]);
    const { actions } = actionsForFrame(JSON.stringify({ type: 'Sync', tasks: [{ task_id: 'a', todo_id: 1, todo_title: 't', executor: '', logs }] }));
    expect(actions[1]).toMatchObject({ task: { executor: 'claudecode', logs: [{ content: 'hi' }], status: 'running' } });
  });

  it('Finished of a task the page does not know changes nothing', () => {
    const frame = JSON.stringify({ type: 'Finished', task_id: 'zz', todo_id: 1, todo_title: 't', executor: 'x', success: true, result: null });
    expect(actionsForFrame(frame, 0, (id) => id === 'a')).toEqual({ actions: [], removeLater: [] });
  });

  it('Finished sets completed on success and failed otherwise', () => {
    const status = (success: boolean) =>
      actionsForFrame(JSON.stringify({ type: 'Finished', task_id: 'a', todo_id: 1, todo_title: 't', executor: 'x', success, result: 'r' })).actions[1];
    expect(status(true)).toMatchObject({ status: 'completed' });
    expect(status(false)).toMatchObject({ status: 'failed' });
  });
});
