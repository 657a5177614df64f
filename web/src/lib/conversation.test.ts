import { describe, expect, it } from 'vitest';
import { buildConversation } from './conversation';
import type { ParsedLogEntry } from './types';

const e = (type: string, content: string, timestamp = ''): ParsedLogEntry => ({ type, content, timestamp });
type Row = [string, string, string?, string?, string?];
const brief = (entries: ParsedLogEntry[]): Row[] =>
  buildConversation(entries).map((m) => {
    const row: Row = [m.role, m.content];
    if (m.role === 'tool') row.push(m.toolName, m.toolInput, m.toolResult);
    return row;
  });

describe('conversation builder', () => {
  const cases: { name: string; entries: ParsedLogEntry[]; want: Row[] }[] = [
    {
      name: 'user and assistant',
      entries: [e('user', 'hi'), e('assistant', 'hello')],
      want: [
        ['user', 'hi'],
        ['assistant', 'hello'],
      ],
    },
    {
      name: 'thinking lines gather until the assistant flushes them',
      entries: [e('thinking', 'a'), e('thinking', 'b'), e('assistant', 'x')],
      want: [
        ['thinking', 'a\nb\n'],
        ['assistant', 'x'],
      ],
    },
    {
      name: 'a tool call with JSON name and input, completed by its result',
      entries: [e('tool_use', '{"name":"Bash","input":{"command":"ls"}}'), e('tool_result', 'a.txt')],
      want: [['tool', '', 'Bash', '{\n  "command": "ls"\n}', 'a.txt']],
    },
    {
      name: 'the member "tool" names the call when "name" is missing; no input keeps the content',
      entries: [e('tool', '{"tool":"Read"}')],
      want: [['tool', '', 'Read', '{"tool":"Read"}', undefined]],
    },
    { name: 'JSON without name or tool is a generic call', entries: [e('tool_call', '{"x":1}')], want: [['tool', '', '工具调用', '{"x":1}', undefined]] },
    { name: 'content that is not JSON', entries: [e('tool_call', 'ls -la')], want: [['tool', '', '工具调用', 'ls -la', undefined]] },
    { name: 'a result without a pending call', entries: [e('tool_result', 'out')], want: [['tool', '', '工具调用', undefined, 'out']] },
    {
      name: 'a new tool call flushes the pending one first, then the thinking',
      entries: [e('thinking', 't'), e('tool', 'a'), e('tool', 'b')],
      want: [
        ['thinking', 't\n'],
        ['tool', '', '工具调用', 'a', undefined],
        ['tool', '', '工具调用', 'b', undefined],
      ],
    },
    {
      name: 'a tool call flushes a pending call before the thinking',
      entries: [e('tool', 'a'), e('thinking', 't'), e('tool', 'b')],
      want: [
        ['tool', '', '工具调用', 'a', undefined],
        ['thinking', 't\n'],
        ['tool', '', '工具调用', 'b', undefined],
      ],
    },
    {
      name: 'result flushes and becomes a result message',
      entries: [e('thinking', 't'), e('tool', 'a'), e('result', 'done')],
      want: [
        ['thinking', 't\n'],
        ['tool', '', '工具调用', 'a', undefined],
        ['result', 'done'],
      ],
    },
    {
      name: 'system types become system messages, others are dropped',
      entries: ['info', 'system', 'stdout', 'stderr', 'error', 'text', 'step_start', 'step_finish', 'tokens', 'weird'].map((t) => e(t, t)),
      want: ['info', 'system', 'stdout', 'stderr', 'error', 'text', 'step_start', 'step_finish', 'tokens'].map((t) => ['system', t] as Row),
    },
    {
      name: 'pending thinking and tool call are appended at the end',
      entries: [e('tool', 'a'), e('thinking', 't')],
      want: [
        ['thinking', 't\n'],
        ['tool', '', '工具调用', 'a', undefined],
      ],
    },
    { name: 'empty log', entries: [], want: [] },
  ];
  it.each(cases)('$name', ({ entries, want }) => expect(brief(entries)).toEqual(want));

  it('keeps time stamps', () => {
    expect(buildConversation([e('user', 'x', 'T1')])[0].timestamp).toBe('T1');
  });
});
