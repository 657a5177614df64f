// Display helpers: executor labels, durations, relative times, token counts and costs.

import { EXECUTOR_LABELS } from './agents';

export { EXECUTOR_LABELS, RESUMABLE_EXECUTORS } from './agents';

// Executor row names (claude_code, ...) and executor types (claudecode, ...) differ only by "_".
export function executorType(rowName: string): string {
  return rowName.replace(/_/g, '').toLowerCase();
}

export function executorLabel(type: string | null | undefined): string {
  if (!type) return EXECUTOR_LABELS.claudecode;
  return EXECUTOR_LABELS[type] ?? type;
}

export const STATUS_LABELS: Record<string, string> = {
  pending: '待执行',
  running: '执行中',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
  success: '成功',
};

export function statusLabel(s: string): string {
  return STATUS_LABELS[s] ?? s;
}

export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) ms = 0;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  const h = Math.floor(m / 60);
  return `${h}h ${m % 60}m`;
}

export function parseTime(t: string | null | undefined): number | null {
  if (!t) return null;
  const v = Date.parse(t);
  return Number.isNaN(v) ? null : v;
}

export function relativeTime(t: string | null | undefined, now = Date.now()): string {
  const v = parseTime(t);
  if (v === null) return '';
  const s = Math.max(0, Math.round((now - v) / 1000));
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

// One formatter for every time shown in full (toLocaleString makes one per call), and the texts
// made, by the time given: list rows and cards show the same few times at every render.
const LOCAL = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
  second: 'numeric',
  hour12: false,
});
const LOCAL_KEPT = 500;
const localTexts = new Map<string, string>();

export function localTime(t: string | null | undefined): string {
  if (!t) return '';
  const known = localTexts.get(t);
  if (known !== undefined) return known;
  const v = parseTime(t);
  const text = v === null ? '' : LOCAL.format(v);
  if (localTexts.size >= LOCAL_KEPT) localTexts.clear();
  localTexts.set(t, text);
  return text;
}

export function formatNumber(n: number | null | undefined): string {
  return (n ?? 0).toLocaleString('en-US');
}

export function formatCost(n: number | null | undefined): string {
  return `$${(n ?? 0).toFixed(4)}`;
}
