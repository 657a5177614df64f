import { describe, expect, it } from 'vitest';
import { entryText, entryTypeLabel } from './logText';

describe('log entries as the page shows them', () => {
  it.each([
    { name: 'a session id', type: 'system', content: 'Session init: Some("abc-123")', want: '会话开始：abc-123' },
    { name: 'no session id', type: 'system', content: 'Session init: None', want: '会话开始' },
    { name: 'escapes undone', type: 'system', content: 'Session init: Some("a\\"b\\\\c\\td\\u{1}")', want: '会话开始：a"b\\c\td\u0001' },
    { name: 'another system line as it came', type: 'system', content: 'Session init: something else', want: 'Session init: something else' },
    { name: 'the same words from the agent, not a system line', type: 'assistant', content: 'Session init: None', want: 'Session init: None' },
  ])('$name', ({ type, content, want }) => expect(entryText(type, content)).toBe(want));

  it('types read in Chinese; an unknown type as it came', () => {
    expect(['assistant', 'tool_use', 'tool_result', 'system', 'stderr'].map(entryTypeLabel)).toEqual(['助手', '工具', '工具结果', '系统', '错误输出']);
    expect(entryTypeLabel('new_kind')).toBe('new_kind');
  });
});
