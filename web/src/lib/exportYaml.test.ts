import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import { exportDocument, exportFileName, toYaml } from './exportYaml';
import type { ExecutionRecord, ParsedLogEntry } from './types';

const record = (over: Partial<ExecutionRecord> = {}): ExecutionRecord => ({
  id: 7,
  todo_id: 1,
  status: 'success',
  logs: '[]',
  started_at: '2025-01-01T00:00:00Z',
  executor: 'claudecode',
  model: 'm1',
  ...over,
});
const e = (type: string, content: string, timestamp = 'T'): ParsedLogEntry => ({ type, content, timestamp });

describe('record export', () => {
  const cases: { name: string; rec: ExecutionRecord; title: string | null; keys: string[]; status?: string }[] = [
    { name: 'every known fact', rec: record(), title: 'Todo', keys: ['任务', '执行器', '模型', '开始时间', '状态', '导出时间', 'messages'], status: '成功' },
    {
      name: 'failed and no model',
      rec: record({ status: 'failed', model: null }),
      title: 'Todo',
      keys: ['任务', '执行器', '开始时间', '状态', '导出时间', 'messages'],
      status: '失败',
    },
    {
      name: 'running without title or executor',
      rec: record({ status: 'running', executor: null }),
      title: null,
      keys: ['模型', '开始时间', '状态', '导出时间', 'messages'],
      status: '运行中',
    },
    {
      name: 'an unknown status is left out',
      rec: record({ status: 'weird' }),
      title: 'x',
      keys: ['任务', '执行器', '模型', '开始时间', '导出时间', 'messages'],
    },
  ];
  it.each(cases)('$name', ({ rec, title, keys, status }) => {
    const doc = exportDocument(rec, [], title, 'now');
    expect(Object.keys(doc)).toEqual(keys);
    expect(doc['状态']).toBe(status);
  });

  it('writes the executor label and messages with role, timestamp and content', () => {
    const doc = exportDocument(record(), [e('user', 'hi'), e('assistant', 'ok', '')], 'T', 'now');
    expect(doc['执行器']).toBe('Claude Code');
    expect(doc.messages).toEqual([
      { role: 'user', timestamp: 'T', content: 'hi' },
      { role: 'assistant', content: 'ok' },
    ]);
  });

  const tools: { name: string; entries: ParsedLogEntry[]; want: Record<string, unknown> }[] = [
    {
      name: 'a tool message carries name, input and result',
      entries: [e('tool_use', '{"name":"Bash","input":{"c":1}}'), e('tool_result', 'out')],
      want: { role: 'tool', timestamp: 'T', name: 'Bash', input: '{\n  "c": 1\n}', result: 'out' },
    },
    {
      name: 'a result over 5,000 characters is cut',
      entries: [e('tool_result', 'x'.repeat(5001))],
      want: { role: 'tool', timestamp: 'T', name: '工具调用', result: `${'x'.repeat(5000)}\n... (已截断)` },
    },
    {
      name: 'a result of exactly 5,000 characters stays',
      entries: [e('tool_result', 'y'.repeat(5000))],
      want: { role: 'tool', timestamp: 'T', name: '工具调用', result: 'y'.repeat(5000) },
    },
  ];
  it.each(tools)('$name', ({ entries, want }) => {
    expect((exportDocument(record(), entries, 't', 'now').messages as unknown[])[0]).toEqual(want);
  });

  it('writes every string single-quoted, never wraps, and reads back the same', () => {
    const long = 'word '.repeat(60).trim();
    const doc = exportDocument(record(), [e('assistant', long), e('user', "it's\nline two"), e('result', '<img src=x>')], 'T: a', 'now');
    const text = toYaml(doc);
    expect(parse(text)).toEqual(doc);
    expect(text).toContain(`content: '${long}'`);
    expect(text).toContain("任务: 'T: a'");
    expect(text).toContain("'it''s");
    expect(text).not.toMatch(/: "/);
  });

  it('names the file exec-<id>-<time stamp>.yaml', () => {
    expect(exportFileName(12, 1700000000000)).toBe('exec-12-1700000000000.yaml');
  });
});
