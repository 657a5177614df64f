// Every call to the server's JSON API goes through here: same origin, JSON bodies, and the
// envelope's rules (a code other than 0 is an error carrying its message; a null data where
// data is expected is "API 返回数据为空").
import type {
  DashboardStats,
  ExecutionSummary,
  ExecutorConfig,
  FeishuMessageStats,
  ProjectDirectory,
  RecentCompletedTodo,
  Tag,
  Todo,
  TodoTemplate,
} from './types';

export class ApiError extends Error {}

interface Envelope<T> {
  code: number;
  data: T | null;
  message?: string;
}

export async function call<T>(method: string, path: string, body?: unknown, expectData = true): Promise<T> {
  const init: RequestInit = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  return read<T>(fetch(path, init), expectData);
}

// The envelope of an answer, by the rules above. `parse` reads the answer's text (JSON.parse
// unless told).
export async function read<T>(pending: Promise<Response>, expectData = true, parse: (text: string) => unknown = JSON.parse): Promise<T> {
  return readResponse<T>(await reach(pending), expectData, parse);
}

export const UNREACHABLE = '无法连接服务器';

// The answer of a request; a request that never reached the server (the browser's own
// "Failed to fetch" and the like) fails with a message the page can show.
export async function reach(pending: Promise<Response>): Promise<Response> {
  try {
    return await pending;
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new ApiError(UNREACHABLE);
  }
}

export async function readResponse<T>(res: Response, expectData = true, parse: (text: string) => unknown = JSON.parse): Promise<T> {
  return fromText<T>(res, await res.text(), expectData, parse);
}

// The envelope of an answer whose text has been read.
export function fromText<T>(res: Pick<Response, 'ok' | 'status'>, text: string, expectData = true, parse: (text: string) => unknown = JSON.parse): T {
  let json: Envelope<T> | null = null;
  try {
    json = text ? (parse(text) as Envelope<T>) : null;
  } catch {
    json = null;
  }
  if (json && typeof json === 'object' && 'code' in json) {
    if (json.code !== 0) throw new ApiError(json.message || `Error ${json.code}`);
  } else if (!res.ok) {
    const msg = json && typeof json === 'object' && 'message' in json ? String((json as { message: unknown }).message) : '';
    throw new ApiError(msg || text || `HTTP ${res.status}`);
  }
  if (!res.ok) throw new ApiError(json?.message || `HTTP ${res.status}`);
  const data = json ? json.data : null;
  if (expectData && (data === null || data === undefined)) throw new ApiError('API 返回数据为空');
  return data as T;
}

export function query(params: Record<string, string | number | undefined | null>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export interface UpdateTodoBody {
  title: string;
  prompt: string;
  status: string;
  executor?: string;
  scheduler_enabled?: boolean;
  scheduler_config?: string | null;
  workspace?: string | null;
  worktree_enabled?: boolean;
}

export const api = {
  getTodos: () => call<Todo[]>('GET', '/xyz/todos'),
  createTodo: (b: { title: string; prompt: string; tag_ids: number[] }) => call<Todo>('POST', '/xyz/todos', b),
  updateTodo: (id: number, b: UpdateTodoBody) => call<Todo>('PUT', `/xyz/todos/${id}`, b),
  deleteTodo: (id: number) => call<unknown>('DELETE', `/xyz/todos/${id}`, undefined, false),
  updateTodoTags: (id: number, tag_ids: number[]) => call<unknown>('PUT', `/xyz/todos/${id}/tags`, { tag_ids }, false),
  updateScheduler: (id: number, b: { scheduler_enabled: boolean; scheduler_config: string | null }) =>
    call<unknown>('PUT', `/xyz/todos/${id}/scheduler`, b, false),
  getSummary: (id: number) => call<ExecutionSummary>('GET', `/xyz/todos/${id}/summary`),
  getTags: () => call<Tag[]>('GET', '/xyz/tags'),
  createTag: (b: { name: string; color: string }) => call<Tag>('POST', '/xyz/tags', b),
  getTemplates: () => call<TodoTemplate[]>('GET', '/xyz/todo-templates'),
  getExecutors: () => call<ExecutorConfig[]>('GET', '/xyz/executors'),
  getProjectDirectories: () => call<ProjectDirectory[]>('GET', '/xyz/project-directories'),
  createProjectDirectory: (b: { path: string; name: string }) => call<ProjectDirectory>('POST', '/xyz/project-directories', b),
  getRunningTodos: () => call<Todo[]>('GET', '/xyz/running-todos'),
  execute: (b: { todo_id: number; message: string; executor: string | null }) => call<{ record_id: number; task_id: string }>('POST', '/xyz/execute', b),
  stop: (record_id: number) => call<unknown>('POST', '/xyz/execute/stop', { record_id }, false),
  resume: (recordId: number, message: string) => call<{ record_id: number; task_id: string }>('POST', `/xyz/execution-records/${recordId}/resume`, { message }),
  recentCompleted: (hours?: number) => call<RecentCompletedTodo[]>('GET', `/xyz/todos/recent-completed${query({ hours })}`),
  dashboardStats: (hours?: number) => call<DashboardStats>('GET', `/xyz/dashboard-stats${query({ hours })}`),
  messageStats: (hours?: number) => call<FeishuMessageStats>('GET', `/xyz/feishu/message-stats${query({ hours })}`),
};
