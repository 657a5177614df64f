// Pure rules of the settings tabs: slash-command normalising with its duplicate check, the
// backup import's new/overwrite marks, and the chat bot's switches in its settings text.
import type { SlashCommandRule, TagBackup, TodoBackup } from './settingsApi';

export interface RuleDraft {
  slash_command: string;
  todo_id: number | null;
  enabled: boolean;
}

// Trims each command, drops rules with neither command nor todo, puts "/" in front of a
// command that lacks it; duplicates (each named once, in order of first repeat) refuse the save.
export function normalizeRules(drafts: RuleDraft[]): { rules: SlashCommandRule[] } | { error: string } {
  const rules: SlashCommandRule[] = [];
  for (const d of drafts) {
    let cmd = d.slash_command.trim();
    const hasTodo = d.todo_id !== null && d.todo_id !== undefined && d.todo_id > 0;
    if (!cmd && !hasTodo) continue;
    if (cmd && !cmd.startsWith('/')) cmd = `/${cmd}`;
    rules.push({ slash_command: cmd, todo_id: hasTodo ? (d.todo_id as number) : 0, enabled: d.enabled });
  }
  const seen = new Set<string>();
  const dups: string[] = [];
  for (const r of rules) {
    if (!r.slash_command) continue;
    if (seen.has(r.slash_command)) {
      if (!dups.includes(r.slash_command)) dups.push(r.slash_command);
    } else {
      seen.add(r.slash_command);
    }
  }
  if (dups.length) return { error: `存在重复命令: ${dups.join('、')}` };
  return { rules };
}

export interface ImportRow {
  todo: TodoBackup;
  // the id of the existing todo with the same title and prompt, which the merge overwrites
  overwrites: number | null;
}

export interface ImportPlan {
  tags: TagBackup[];
  rows: ImportRow[];
}

function text(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : v === null || v === undefined ? fallback : String(v);
}

function optText(v: unknown): string | null {
  return v === null || v === undefined || v === '' ? null : String(v);
}

// A parsed backup document against the todos on the server. Throws "备份文件中没有 Todo 数据"
// when the document holds no todos, and a plain error when it is not a backup at all.
export function planImport(doc: unknown, existing: { id: number; title: string; prompt: string | null }[]): ImportPlan {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('备份文件格式不正确');
  const d = doc as { tags?: unknown; todos?: unknown };
  const todos = Array.isArray(d.todos) ? d.todos : [];
  if (!todos.length) throw new Error('备份文件中没有 Todo 数据');
  const tags: TagBackup[] = (Array.isArray(d.tags) ? d.tags : [])
    .filter((t): t is Record<string, unknown> => !!t && typeof t === 'object')
    .map((t) => ({ name: text(t.name), color: text(t.color, '#868e96') }))
    .filter((t) => t.name);
  const byKey = new Map<string, number>();
  for (const e of existing) byKey.set(`${e.title}\u0000${e.prompt ?? ''}`, e.id);
  const rows = todos
    .filter((t): t is Record<string, unknown> => !!t && typeof t === 'object')
    .map((t) => {
      const todo: TodoBackup = {
        title: text(t.title),
        prompt: text(t.prompt),
        status: text(t.status, 'pending') || 'pending',
        executor: optText(t.executor),
        scheduler_enabled: t.scheduler_enabled === true,
        scheduler_config: optText(t.scheduler_config),
        tag_names: Array.isArray(t.tag_names) ? t.tag_names.map((n) => text(n)).filter(Boolean) : [],
        workspace: optText(t.workspace),
        worktree: optText(t.worktree),
      };
      return { todo, overwrites: byKey.get(`${todo.title}\u0000${todo.prompt}`) ?? null };
    })
    .filter((r) => r.todo.title);
  if (!rows.length) throw new Error('备份文件中没有 Todo 数据');
  return { tags, rows };
}

export const BOT_SWITCHES = ['dm_enabled', 'group_enabled', 'group_require_mention', 'echo_reply'] as const;
export type BotSwitch = (typeof BOT_SWITCHES)[number];

function configObject(config: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(config);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// Each switch is on unless the stored settings object turns it off; text that is not a JSON
// object counts as all on.
export function botSwitches(config: string): Record<BotSwitch, boolean> {
  const obj = configObject(config) ?? {};
  const out = {} as Record<BotSwitch, boolean>;
  for (const k of BOT_SWITCHES) out[k] = obj[k] !== false;
  return out;
}

// The stored settings object with one switch set; its other keys are carried as they are.
export function withSwitch(config: string, key: BotSwitch, value: boolean): string {
  const obj = { ...(configObject(config) ?? {}) };
  obj[key] = value;
  return JSON.stringify(obj);
}

// "20261214-223005" in local time, for download names.
export function fileStamp(d = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

const BIND_FAILURES: Record<string, string> = {
  access_denied: '用户拒绝了绑定请求',
  expired_token: '二维码已过期，请重新绑定',
};

// The text of a registration poll that ended without a bot.
export function bindFailureText(error: string | null): string {
  return (error && BIND_FAILURES[error]) || '绑定超时，请重试';
}
