// A log turned into a conversation: user, assistant, thinking, tool, result and system
// messages, built in one pass with a pending thinking text and a pending tool call.
import type { ParsedLogEntry } from './types';
import { entryText } from './logText';

export type Role = 'user' | 'assistant' | 'thinking' | 'tool' | 'result' | 'system';

export interface Message {
  role: Role;
  content: string;
  timestamp?: string;
  toolName?: string;
  toolInput?: string;
  toolResult?: string;
}

const SYSTEM_TYPES = new Set(['info', 'system', 'stdout', 'stderr', 'error', 'text', 'step_start', 'step_finish', 'tokens']);
const TOOL_TYPES = new Set(['tool', 'tool_use', 'tool_call']);
export const DEFAULT_TOOL_NAME = '工具调用';

function parseToolCall(content: string): { name: string; input: string } {
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch {
    return { name: DEFAULT_TOOL_NAME, input: content };
  }
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const o = v as Record<string, unknown>;
    const name = typeof o.name === 'string' && o.name ? o.name : typeof o.tool === 'string' && o.tool ? o.tool : DEFAULT_TOOL_NAME;
    const input = 'input' in o ? JSON.stringify(o.input, null, 2) : content;
    return { name, input };
  }
  return { name: DEFAULT_TOOL_NAME, input: content };
}

export function buildConversation(entries: ParsedLogEntry[]): Message[] {
  const out: Message[] = [];
  let thinking = '';
  let thinkingAt: string | undefined;
  let tool: { name: string; input: string; timestamp?: string } | null = null;

  const flushThinking = () => {
    if (thinking) out.push({ role: 'thinking', content: thinking, timestamp: thinkingAt });
    thinking = '';
    thinkingAt = undefined;
  };
  const flushTool = () => {
    if (tool) out.push({ role: 'tool', content: '', timestamp: tool.timestamp, toolName: tool.name, toolInput: tool.input });
    tool = null;
  };

  for (const e of entries) {
    const type = e.type;
    if (type === 'user') {
      out.push({ role: 'user', content: e.content, timestamp: e.timestamp });
    } else if (type === 'assistant') {
      flushThinking();
      flushTool();
      out.push({ role: 'assistant', content: e.content, timestamp: e.timestamp });
    } else if (type === 'thinking') {
      if (!thinking) thinkingAt = e.timestamp;
      thinking += e.content + '\n';
    } else if (TOOL_TYPES.has(type)) {
      flushTool();
      flushThinking();
      tool = { ...parseToolCall(e.content), timestamp: e.timestamp };
    } else if (type === 'tool_result') {
      if (tool) {
        const t: { name: string; input: string; timestamp?: string } = tool;
        out.push({ role: 'tool', content: '', timestamp: t.timestamp, toolName: t.name, toolInput: t.input, toolResult: e.content });
        tool = null;
      } else {
        out.push({ role: 'tool', content: '', timestamp: e.timestamp, toolName: DEFAULT_TOOL_NAME, toolResult: e.content });
      }
    } else if (type === 'result') {
      flushThinking();
      flushTool();
      out.push({ role: 'result', content: e.content, timestamp: e.timestamp });
    } else if (SYSTEM_TYPES.has(type)) {
      out.push({ role: 'system', content: entryText(type, e.content), timestamp: e.timestamp });
    }
  }
  flushThinking();
  flushTool();
  return out;
}
