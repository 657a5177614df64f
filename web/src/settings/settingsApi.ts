// The calls and records of the settings tabs, on the page's one API module (same envelope rules).
// Downloads (YAML backups, database copies, skill archives) are read as raw bytes.
import { ApiError, call, query, reach, readResponse } from '../lib/api';
import { recordReader } from '../lib/recordReader';
import type { ExecutorConfig } from '../lib/types';

export interface SlashCommandRule {
  slash_command: string;
  todo_id: number;
  enabled: boolean;
}

export interface AppConfig {
  port: number;
  host: string;
  db_path: string;
  log_level: string;
  auto_backup_enabled: boolean;
  auto_backup_cron: string;
  auto_backup_max_files: number;
  slash_command_rules: SlashCommandRule[];
  default_response_todo_id: number | null;
  history_message_max_age_secs: number;
}

export interface DetectAnswer {
  binary_found: boolean;
  path_resolved: string | null;
}

export interface TestAnswer {
  test_passed: boolean;
  output: string | null;
  error: string | null;
}

export interface BackupFile {
  name: string;
  size: number;
  created_at: string;
}

export interface BackupStatus {
  auto_backup_enabled: boolean;
  auto_backup_cron: string;
  auto_backup_max_files: number;
  last_backup: string | null;
  files: BackupFile[];
}

export interface TagBackup {
  name: string;
  color: string;
}

export interface TodoBackup {
  title: string;
  prompt: string;
  status: string;
  executor: string | null;
  scheduler_enabled: boolean;
  scheduler_config: string | null;
  tag_names: string[];
  workspace: string | null;
  worktree: string | null;
}

export interface SkillMeta {
  name: string;
  description: string;
  version: string | null;
  author: string | null;
  license: string | null;
  keywords: string[];
  file_count: number;
  total_size: number;
  modified_at: string | null;
}

export interface ExecutorSkills {
  executor: string;
  executor_label: string;
  skills_dir: string;
  skills_dir_exists: boolean;
  skills: SkillMeta[];
}

export interface SkillPresence {
  present: boolean;
  version: string | null;
  modified_at: string | null;
}

export interface SkillComparison {
  skill_name: string;
  description: string;
  executors: Record<string, SkillPresence>;
}

export interface SkillContent {
  skill_name: string;
  executor: string;
  content: string;
  files: { path: string; size: number; modified_at: string }[];
}

export interface SkillInvocation {
  id: number;
  skill_name: string;
  executor: string;
  todo_id: number | null;
  todo_title: string | null;
  invoked_at: string;
  status: string;
  duration_ms: number | null;
}

export interface Paginated<T> {
  items: T[];
  total: number;
  page: number;
  limit: number;
}

export interface SessionInfo {
  session_id: string;
  source: string;
  project_path: string;
  status: string;
  executor: string;
  model: string;
  git_branch: string | null;
  message_count: number;
  total_input_tokens: number;
  total_output_tokens: number;
  first_prompt: string | null;
  created_at: string | null;
  last_active_at: string | null;
  file_size: number;
  version: string | null;
  subagent_count: number;
}

export interface SessionMessage {
  role: string;
  content_preview: string;
  model: string | null;
  input_tokens: number | null;
  output_tokens: number | null;
  timestamp: string | null;
}

export interface SessionDetail {
  info: SessionInfo;
  messages: SessionMessage[];
  subagents: { agent_type: string; description: string; message_count: number }[];
}

export interface SessionList {
  sessions: SessionInfo[];
  total: number;
  page: number;
  page_size: number;
}

export interface SessionStats {
  total_sessions: number;
  active_sessions: number;
  today_sessions: number;
  total_input_tokens: number;
  total_output_tokens: number;
  by_source: Record<string, number>;
  by_executor: Record<string, number>;
  by_project: Record<string, number>;
}

export interface SessionFilters {
  page?: number;
  page_size?: number;
  status?: string;
  source?: string;
  executor?: string;
  project?: string;
  search?: string;
}

// Chat bots. The application secret is never part of any of these records.
export interface AgentBot {
  id: number;
  bot_type: string;
  bot_name: string;
  app_id: string;
  bot_open_id: string | null;
  domain: string | null;
  enabled: boolean;
  config: string;
  created_at: string;
}

export interface FeishuInit {
  supported: boolean;
  auth_methods: string[];
}

export interface FeishuBegin {
  device_code: string;
  qr_url: string;
  user_code: string;
  interval: number;
  expire_in: number;
}

export interface FeishuPoll {
  success: boolean;
  app_id: string | null;
  domain: string | null;
  open_id: string | null;
  bot_name: string | null;
  bot_id: number | null;
  error: string | null;
}

export interface PushSettings {
  bot_id: number;
  push_level: string;
  p2p_receive_id: string;
  group_chat_id: string;
  receive_id_type: string;
  p2p_response_enabled: boolean;
  group_response_enabled: boolean;
  p2p_debounce_secs: number;
  group_debounce_secs: number;
}

export interface WhitelistEntry {
  id: number;
  bot_id: number;
  sender_open_id: string;
  sender_name: string | null;
  created_at: string | null;
}

export interface HistoryMessage {
  id: number;
  message_id: string;
  chat_id: string;
  chat_type: string;
  sender_open_id: string;
  sender_nickname: string | null;
  sender_type: string | null;
  content: string | null;
  msg_type: string;
  is_history: boolean;
  processed: boolean;
  processed_todo_id: number | null;
  execution_record_id: number | null;
  created_at: string | null;
}

export interface HistoryMessages {
  messages: HistoryMessage[];
  total: number;
  page: number;
  page_size: number;
}

export interface SenderItem {
  sender_open_id: string;
  sender_type: string | null;
  sender_nickname: string | null;
  count: number;
}

export interface HistoryChat {
  id: number;
  bot_id: number;
  chat_id: string;
  chat_name: string | null;
  enabled: boolean;
  last_fetch_time: string | null;
  polling_interval_secs: number;
  created_at: string | null;
}

export interface VersionInfo {
  version: string;
  git_sha?: string;
  git_describe?: string;
}

// A raw answer (a file) as bytes; an error answer still goes through the envelope rules.
async function fetchBlob(path: string, init?: RequestInit): Promise<Blob> {
  const res = await reach(fetch(path, init));
  const type = res.headers.get('Content-Type') ?? '';
  if (!res.ok || type.includes('application/json')) {
    await readResponse<unknown>(res, false);
    if (!res.ok) throw new ApiError(`HTTP ${res.status}`);
  }
  return res.blob();
}

const enc = encodeURIComponent;

export const settingsApi = {
  getConfig: () => call<AppConfig>('GET', '/xyz/config'),
  putConfig: (c: Partial<AppConfig>) => call<AppConfig>('PUT', '/xyz/config', c),

  putExecutor: (name: string, b: Partial<Pick<ExecutorConfig, 'path' | 'enabled' | 'display_name' | 'session_dir'>>) =>
    call<ExecutorConfig>('PUT', `/xyz/executors/${enc(name)}`, b),
  detectExecutor: (name: string) => call<DetectAnswer>('POST', `/xyz/executors/${enc(name)}/detect`),
  testExecutor: (name: string) => call<TestAnswer>('POST', `/xyz/executors/${enc(name)}/test`),

  deleteTag: (id: number) => call<unknown>('DELETE', `/xyz/tags/${id}`, undefined, false),
  updateProjectDirectory: (id: number, name: string) => call<unknown>('PUT', `/xyz/project-directories/${id}`, { name }, false),
  deleteProjectDirectory: (id: number) => call<unknown>('DELETE', `/xyz/project-directories/${id}`, undefined, false),

  exportAll: () => fetchBlob('/xyz/backup/export'),
  exportSelected: (todo_ids: number[]) =>
    fetchBlob('/xyz/backup/export-selected', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ todo_ids }),
    }),
  merge: (b: { tags: TagBackup[]; todos: TodoBackup[] }) => call<string>('POST', '/xyz/backup/merge', b, false),
  backupStatus: () => call<BackupStatus>('GET', '/xyz/backup/database/status'),
  backupNow: () => call<string>('POST', '/xyz/backup/database/trigger'),
  setAutoBackup: (b: { enabled: boolean; cron: string; max_files?: number }) => call<string>('PUT', '/xyz/backup/database/auto', b, false),
  backupFileUrl: (filename: string) => `/xyz/backup/database/file?filename=${enc(filename)}`,
  deleteBackupFile: (filename: string) => call<string>('DELETE', '/xyz/backup/database/file', { filename }, false),

  listSkills: () => call<ExecutorSkills[]>('GET', '/xyz/skills'),
  compareSkills: () => call<SkillComparison[]>('GET', '/xyz/skills/compare'),
  skillContent: (executor: string, skill_name: string) => call<SkillContent>('GET', `/xyz/skills/content${query({ executor, skill_name })}`),
  syncSkill: (b: { source_executor: string; skill_name: string; target_executors: string[] }) => call<string>('POST', '/xyz/skills/sync', b),
  exportSkill: (executor: string, skill_name: string) => fetchBlob(`/xyz/skills/export${query({ executor, skill_name })}`),
  importSkill: async (executor: string, zip: ArrayBuffer) =>
    readResponse<unknown>(
      await reach(
        fetch(`/xyz/skills/import${query({ executor })}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/zip' },
          body: zip,
        }),
      ),
      false,
    ),
  invocations: (q: { executor?: string; skill_name?: string; page?: number; limit?: number }) =>
    call<Paginated<SkillInvocation>>('GET', `/xyz/skills/invocations${query(q)}`),

  // through the records' worker: a running record carries its live log
  runningRecords: () => recordReader.running(),
  forceFail: (record_id: number) => call<unknown>('POST', '/xyz/execute/force-fail', { record_id }, false),

  sessions: (f: SessionFilters) => call<SessionList>('GET', `/xyz/sessions${query({ ...f })}`),
  sessionStats: () => call<SessionStats>('GET', '/xyz/sessions/stats'),
  sessionDetail: (id: string) => call<SessionDetail>('GET', `/xyz/sessions/${enc(id)}`),
  deleteSession: (id: string) => call<unknown>('DELETE', `/xyz/sessions/${enc(id)}`, undefined, false),

  updateTemplate: (id: number, b: { title?: string; prompt?: string; category?: string }) => call<unknown>('PUT', `/xyz/todo-templates/${id}`, b, false),
  createTemplate: (b: { title: string; prompt: string; category: string; sort_order: number }) => call<unknown>('POST', '/xyz/todo-templates', b, false),
  deleteTemplate: (id: number) => call<unknown>('DELETE', `/xyz/todo-templates/${id}`, undefined, false),
  copyTemplate: (id: number) => call<unknown>('POST', `/xyz/todo-templates/${id}/copy`, {}, false),

  version: () => call<VersionInfo>('GET', '/xyz/version'),

  bots: () => call<AgentBot[]>('GET', '/xyz/agent-bots'),
  deleteBot: (id: number) => call<unknown>('DELETE', `/xyz/agent-bots/${id}`, undefined, false),
  putBotConfig: (id: number, config: string) => call<unknown>('PUT', `/xyz/agent-bots/${id}/config`, { config }, false),
  feishuInit: () => call<FeishuInit>('POST', '/xyz/agent-bots/feishu/init'),
  feishuBegin: () => call<FeishuBegin>('POST', '/xyz/agent-bots/feishu/begin'),
  feishuPoll: (b: { device_code: string; interval: number; expire_in: number }) => call<FeishuPoll>('POST', '/xyz/agent-bots/feishu/poll', b),
  pushSettings: () => call<PushSettings[]>('GET', '/xyz/agent-bots/feishu/push'),
  putPush: (b: PushSettings) => call<PushSettings>('PUT', '/xyz/agent-bots/feishu/push', b),
  whitelist: (bot_id: number) => call<WhitelistEntry[]>('GET', `/xyz/agent-bots/feishu/group-whitelist${query({ bot_id })}`),
  addWhitelist: (b: { bot_id: number; sender_open_id: string; sender_name: string | null }) =>
    call<WhitelistEntry>('POST', '/xyz/agent-bots/feishu/group-whitelist', b),
  deleteWhitelist: (id: number) => call<unknown>('DELETE', `/xyz/agent-bots/feishu/group-whitelist/${id}`, undefined, false),
  historyMessages: (q: { chat_id?: string; is_history?: string; sender_open_id?: string; page: number; page_size: number }) =>
    call<HistoryMessages>('GET', `/xyz/feishu/history-messages${query(q)}`),
  senders: () => call<SenderItem[]>('GET', '/xyz/feishu/senders'),
  historyChats: (bot_id: number) => call<HistoryChat[]>('GET', `/xyz/feishu/history-chats${query({ bot_id })}`),
  addHistoryChat: (b: { bot_id: number; chat_id: string; chat_name: string | null }) => call<HistoryChat>('POST', '/xyz/feishu/history-chats', b),
  updateHistoryChat: (id: number, b: { chat_name?: string; enabled?: boolean; polling_interval_secs?: number }) =>
    call<unknown>('PUT', `/xyz/feishu/history-chats/${id}`, b, false),
  deleteHistoryChat: (id: number) => call<unknown>('DELETE', `/xyz/feishu/history-chats/${id}`, undefined, false),
};
