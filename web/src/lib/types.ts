// The API's records as the page reads them (snake_case, as the server writes them).

export type TodoStatus = 'pending' | 'running' | 'completed' | 'failed' | 'cancelled' | string;

export interface Todo {
  id: number;
  title: string;
  prompt: string;
  status: TodoStatus;
  created_at: string;
  updated_at: string;
  tag_ids: number[];
  executor?: string | null;
  scheduler_enabled?: boolean;
  scheduler_config?: string | null;
  scheduler_next_run_at?: string | null;
  task_id?: string | null;
  workspace?: string | null;
  worktree_enabled?: boolean;
}

export interface Tag {
  id: number;
  name: string;
  color: string;
  created_at?: string;
}

export interface ExecutionUsage {
  input_tokens: number;
  output_tokens: number;
  cache_read_input_tokens?: number | null;
  cache_creation_input_tokens?: number | null;
  total_cost_usd?: number | null;
  duration_ms?: number | null;
}

export interface ParsedLogEntry {
  timestamp: string;
  type: string;
  content: string;
  usage?: ExecutionUsage | null;
  tool_name?: string | null;
  tool_input_json?: string | null;
}

export interface ExecutionStats {
  tool_calls: number;
  conversation_turns: number;
  thinking_count: number;
}

export interface TodoItem {
  id: string | null;
  content: string;
  status: string;
}

export interface ExecutionRecord {
  id: number;
  todo_id: number;
  status: 'running' | 'success' | 'failed' | string;
  command?: string;
  stdout?: string;
  stderr?: string;
  logs: string;
  // with `log_tail`: the number of all the log's entries (`logs` holds only the last ones)
  log_count?: number;
  result?: string | null;
  started_at: string;
  finished_at?: string | null;
  usage?: ExecutionUsage | null;
  executor?: string | null;
  model?: string | null;
  trigger_type?: string;
  pid?: number | null;
  task_id?: string | null;
  session_id?: string | null;
  todo_progress?: string | null;
  execution_stats?: ExecutionStats | null;
  resume_message?: string | null;
  // the page's own: the end shown is one the page learnt while the record read still ran
  endedHere?: boolean;
}

export interface ExecutionRecordsPage {
  records: ExecutionRecord[];
  total: number;
  page: number;
  limit: number;
}

export interface ExecutionSummary {
  todo_id: number;
  total_executions: number;
  success_count: number;
  failed_count: number;
  running_count: number;
  total_input_tokens: number;
  total_output_tokens: number;
  total_cache_read_tokens: number;
  total_cache_creation_tokens: number;
  total_cost_usd?: number | null;
}

export interface TodoTemplate {
  id: number;
  title: string;
  prompt?: string | null;
  category: string;
  sort_order: number;
  is_system: boolean;
}

export interface ExecutorConfig {
  id: number;
  name: string;
  path: string;
  enabled: boolean;
  display_name: string;
  session_dir: string;
}

export interface ProjectDirectory {
  id: number;
  path: string;
  name?: string | null;
}

export interface RecentCompletedTodo {
  todo_id: number;
  title: string;
  executor?: string | null;
  tag_ids: number[];
  completed_at: string;
  result?: string | null;
  model?: string | null;
  usage?: ExecutionUsage | null;
  execution_status: string;
  trigger_type: string;
  record_id: number;
  // the page's own: a run's end the page knows before the server's board tells it (its record's
  // id not known then)
  key?: string;
}

export interface DashboardStats {
  total_todos: number;
  pending_todos: number;
  running_todos: number;
  completed_todos: number;
  failed_todos: number;
  total_tags: number;
  scheduled_todos: number;
  total_executions: number;
  success_executions: number;
  failed_executions: number;
  total_input_tokens: number;
  total_output_tokens: number;
  total_cache_read_tokens: number;
  total_cache_creation_tokens: number;
  total_cost_usd: number;
  avg_duration_ms: number;
  executor_distribution: { executor: string; count: number; execution_count: number; success_count: number; failed_count: number; total_cost_usd: number }[];
  tag_distribution: {
    tag_id: number;
    tag_name: string;
    tag_color: string;
    count: number;
    execution_count: number;
    success_count: number;
    failed_count: number;
  }[];
  model_distribution: { model: string; count: number; execution_count: number; success_count: number; failed_count: number; total_cost_usd: number }[];
  daily_executions: { date: string; success: number; failed: number }[];
  daily_token_stats: {
    date: string;
    input_tokens: number;
    output_tokens: number;
    cache_read_tokens: number;
    cache_creation_tokens: number;
    total_cost_usd: number;
  }[];
  recent_executions: ExecutionRecord[];
  trigger_type_distribution: { trigger_type: string; count: number; success_count: number; failed_count: number }[];
  executor_duration_stats: { executor: string; avg_duration_ms: number; execution_count: number }[];
  model_cache_stats: { model: string; total_input_tokens: number; total_cache_read_tokens: number; cache_hit_rate: number }[];
}

export interface FeishuMessageStats {
  total_messages: number;
  processed: number;
  unprocessed: number;
  triggered_todos: number;
  unique_senders: number;
  last_24h_messages: number;
  unique_chats: number;
}

export interface TaskInfo {
  task_id: string;
  todo_id: number;
  todo_title: string;
  executor: string;
  logs: string;
  // the number of all the log's entries, in a Sync asked with `log_tail`
  log_count?: number;
}

export type ExecEvent =
  | { type: 'Started'; task_id: string; todo_id: number; todo_title: string; executor: string }
  | { type: 'Output'; task_id: string; entry: ParsedLogEntry }
  | { type: 'Finished'; task_id: string; todo_id: number; todo_title: string; executor: string; success: boolean; result: string | null }
  | { type: 'Sync'; tasks: TaskInfo[] }
  | { type: 'TodoProgress'; task_id: string; progress: TodoItem[] }
  | { type: 'ExecutionStats'; task_id: string; stats: ExecutionStats };

export interface RunningTask {
  taskId: string;
  todoId: number;
  todoTitle: string;
  executor: string;
  // the last entries of the log (LOG_TAIL at most), how many the run has printed in all, and how
  // many were cut from the front of `logs` since it was shown (entries left out unread are not)
  logs: ParsedLogEntry[];
  logCount: number;
  logCut: number;
  status: 'running' | 'finished';
  startedAt: number;
  todoProgress?: TodoItem[];
  executionStats?: ExecutionStats;
  success?: boolean;
  result?: string | null;
  finishedAt?: number;
  // its execution record's id, once the page knows it
  recordId?: number;
  // the page is behind the stream for this run (the stream was lost, or the server no longer
  // runs it and its end is being read): the log shown may stop short of what the run printed.
  // An ended run whose end came without its record's log keeps it until that log is read.
  behind?: boolean;
  // its log began with a Sync (the page joined the run, or its stream came back, while it went):
  // entries the server had not stored yet then came neither in the Sync nor live, so the log
  // shown may lack some until the record's is read at the run's end
  fromSync?: boolean;
}
