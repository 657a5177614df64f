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

// `position`: the entry's place in its run's log (0 for the first), on a stream asked with
// `positions=1`
export type ExecEvent =
  | { type: 'Started'; task_id: string; todo_id: number; todo_title: string; executor: string }
  | { type: 'Output'; task_id: string; entry: ParsedLogEntry; position?: number }
  | { type: 'Finished'; task_id: string; todo_id: number; todo_title: string; executor: string; success: boolean; result: string | null }
  | { type: 'Sync'; tasks: TaskInfo[] }
  | { type: 'TodoProgress'; task_id: string; progress: TodoItem[] }
  | { type: 'ExecutionStats'; task_id: string; stats: ExecutionStats };

// A run as the page knows it, by whatever told it of the run: the stream (its Sync, Started,
// Output and Finished), the run's record, the answer that started it, or its todo naming it.
export interface Run {
  taskId: string;
  todoId: number;
  todoTitle: string;
  executor: string;
  // its execution record's id, once the page knows it
  recordId?: number;
  status: 'running' | 'finished';
  // its end, once known: how it ended, when the page learnt it (ms), the page's clock of news
  // then (State.tick), and whether its record told it (the stream's Finished otherwise). A run
  // gone without a record has ended with no end known (success undefined).
  success?: boolean;
  result?: string | null;
  finishedAt?: number;
  endTick?: number;
  fromRecord?: boolean;
  // The end of its log, one unbroken stretch: the last entries (LOG_TAIL at most), where the
  // first of them stands in the log (every entry has its place, from 0), how many the log has
  // in all (the place of the next one), and how many were cut from the front of `logs` since
  // they were shown.
  logs: ParsedLogEntry[];
  logCount: number;
  logCut: number;
  startedAt: number;
  todoProgress?: TodoItem[];
  executionStats?: ExecutionStats;
  // shown in the execution panel (a run the stream brought; it leaves some seconds after its end)
  panel: boolean;
  // the stream's connection that last said it runs (State.synced then)
  heard: number;
  // its end came without the end of its log (the stream was lost meanwhile): the record's is read
  logShort?: boolean;
  // stopped from this page
  stoppedHere?: boolean;
  // when it was first the panel's active tab after its end (ms)
  shownAt?: number;
}
