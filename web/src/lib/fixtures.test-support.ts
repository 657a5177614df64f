// Records of the page's own for the unit tests: a todo and a run with the fields the
// tests do not care about filled in.
import type { Run, Todo } from './types';

export const todo = (id: number, status = 'pending'): Todo => ({
  id,
  title: `t${id}`,
  prompt: '',
  status,
  created_at: '',
  updated_at: '',
  tag_ids: [],
});

export const run = (taskId: string, todoId = 1, fields: Partial<Run> = {}): Run => ({
  taskId,
  todoId,
  todoTitle: `t${todoId}`,
  executor: 'claudecode',
  logs: [],
  logCount: 0,
  logCut: 0,
  status: 'running',
  startedAt: 0,
  panel: true,
  heard: 1,
  ...fields,
});
