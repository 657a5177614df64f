// How a log reads in the page: the stored JSON text as entries, each entry's type as a short
// Chinese tag, and the agent's session line ("Session init: Some(\"<id>\")", as the server
// stores it) as plain words.
import type { ParsedLogEntry } from './types';

// The most entries of a run's log the page holds: what a person reads of a run as it streams.
export const LOG_TAIL = 5000;

// The entries of a stored log text; none when it does not read as a list.
export function parseLogs(text: string): ParsedLogEntry[] {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? (v as ParsedLogEntry[]) : [];
  } catch {
    return [];
  }
}

const TYPE_LABELS: Record<string, string> = {
  user: '用户',
  assistant: '助手',
  thinking: '思考',
  tool: '工具',
  tool_use: '工具',
  tool_call: '工具',
  tool_result: '工具结果',
  result: '结果',
  system: '系统',
  info: '信息',
  error: '错误',
  stdout: '输出',
  stderr: '错误输出',
  text: '文本',
  step_start: '步骤开始',
  step_finish: '步骤结束',
  tokens: '用量',
};

export function entryTypeLabel(type: string): string {
  return TYPE_LABELS[type] ?? type;
}

// The text inside the quotes of the stored rendering, with its escapes undone.
function unescapeDebug(s: string): string {
  return s.replace(/\\(u\{([0-9a-fA-F]{1,6})\}|.)/g, (_, c: string, hex?: string) => {
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return c === 'n' ? '\n' : c === 't' ? '\t' : c === 'r' ? '\r' : c;
  });
}

const SESSION_INIT = /^Session init: (?:Some\("((?:[^"\\]|\\.)*)"\)|None)$/s;

// The entry's text as the page shows it: the session line as "会话开始：<id>", anything else
// as it came.
export function entryText(type: string, content: string): string {
  if (type !== 'system') return content;
  const m = SESSION_INIT.exec(content);
  if (!m) return content;
  return m[1] === undefined ? '会话开始' : `会话开始：${unescapeDebug(m[1])}`;
}
