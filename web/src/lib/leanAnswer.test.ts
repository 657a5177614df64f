import { describe, expect, it } from 'vitest';
import { LeanAnswer, LeanReader, LogScanner } from './leanAnswer';
import { parseLogs } from './logText';

const entry = (content: string, type = 'assistant') => ({ content, timestamp: '2026-12-16T23:11:24.250Z', type });

// An answer as the server writes it: the envelope, the record's fields around its log, and the
// log as one JSON string holding the stored text.
function answer(logText: string, extra: Record<string, unknown> = {}): string {
  const record = { id: 7, todo_id: 3, status: 'success', command: 'claude -p "x"', logs: logText, result: 'FINAL "q" \\', task_id: 'task-7', ...extra };
  return JSON.stringify({ code: 0, data: record, message: 'ok' });
}

// Contents that look like the list's own syntax, escapes of every kind, and text beyond ASCII.
const TRICKY = [
  'plain',
  '],[{"type":"x"}',
  '}, {',
  'a,b,,c',
  'a "quoted" word',
  '\\',
  'ends with a backslash \\',
  'backslash before a quote \\"',
  '\\\\"\\\\',
  'two lines\nand a\ttab\r',
  'control \u0001\u001f',
  '中文的内容，逗号，',
  'emoji 😀 and a lone half \ud800',
  '',
];

describe('a record answer read without its log whole', () => {
  it.each([
    { name: 'more entries than the tail', n: 1000, tail: 10 },
    { name: 'exactly the tail', n: 10, tail: 10 },
    { name: 'fewer entries than the tail', n: 3, tail: 10 },
    { name: 'one entry', n: 1, tail: 10 },
    { name: 'a tail of one', n: 57, tail: 1 },
  ])('$name: the count and the last entries, as a whole parse gives them', ({ n, tail }) => {
    const entries = Array.from({ length: n }, (_, i) => entry(`${TRICKY[i % TRICKY.length]} #${i}`, i % 7 === 0 ? 'tool_use' : 'assistant'));
    const text = JSON.stringify(entries);
    const { value, answer: a } = LeanAnswer.parse(answer(text), tail);
    const record = (value as { data: { logs: string } }).data;
    expect(a.tail(record.logs)).toEqual({ logs: entries.slice(-tail), logCount: n });
    expect(a.log(record.logs)).toEqual(parseLogs(text));
  });

  it('every tricky content as the last entry, alone and after others', () => {
    for (const content of TRICKY) {
      for (const entries of [[entry(content)], [entry('before'), entry(content, 'tool_result')]]) {
        const { value, answer: a } = LeanAnswer.parse(answer(JSON.stringify(entries)), 1);
        expect(a.tail((value as { data: { logs: string } }).data.logs)).toEqual({ logs: entries.slice(-1), logCount: entries.length });
      }
    }
  });

  it('entries with nested objects, lists and other values; whitespace between tokens', () => {
    const entries = [
      { ...entry('u'), usage: { input_tokens: 1, output_tokens: 2 } },
      { ...entry('t'), tool_input_json: '{"a":[1,{"b":"]"}]}' },
      [1, [2]],
      'str"ing',
      42,
      null,
      true,
    ];
    for (const text of [JSON.stringify(entries), JSON.stringify(entries, null, 2), ` ${JSON.stringify(entries)}\n`]) {
      for (const tail of [4, 100]) {
        const { value, answer: a } = LeanAnswer.parse(answer(text), tail);
        expect(a.tail((value as { data: { logs: string } }).data.logs)).toEqual({ logs: entries.slice(-tail), logCount: entries.length });
      }
    }
  });

  it.each([
    { name: 'an empty log', text: '', want: 0 },
    { name: 'an empty list', text: '[]', want: 0 },
    { name: 'an empty list with space', text: ' [ ] ', want: 0 },
    { name: 'not a list', text: '{"a":1}', want: 0 },
    { name: 'a string', text: '"x"', want: 0 },
    { name: 'not JSON', text: '[{"a":', want: 0 },
    { name: 'text after the list', text: '[1] x', want: 0 },
  ])('$name gives no entries', ({ text, want }) => {
    const { value, answer: a } = LeanAnswer.parse(answer(text), 5);
    expect(a.tail((value as { data: { logs: string } }).data.logs)).toEqual({ logs: [], logCount: want });
  });

  it("keeps the record's other fields, those after its log included, and takes no other string for a log", () => {
    const text = JSON.stringify([entry('x')]);
    const { value } = LeanAnswer.parse(answer(text, { stdout: '"logs":"not this"', note: { logs: 5 } }), 5);
    const record = (value as { data: Record<string, unknown> }).data;
    expect(record).toMatchObject({ id: 7, status: 'success', result: 'FINAL "q" \\', task_id: 'task-7', stdout: '"logs":"not this"', note: { logs: 5 } });
    expect(record.logs).toBe('0');
  });

  it('a page of records: each record with its own log', () => {
    const logs = [[entry('a1'), entry('a2')], [], [entry('c1'), entry('c "2"'), entry('c3')]];
    const records = logs.map((l, i) => ({ id: i + 1, status: 'success', logs: JSON.stringify(l), task_id: `t${i}` }));
    const { value, answer: a } = LeanAnswer.parse(JSON.stringify({ code: 0, data: { records, total: 3 } }), 2);
    const got = (value as { data: { records: { logs: string; task_id: string }[] } }).data.records;
    expect(got.map((r) => r.task_id)).toEqual(['t0', 't1', 't2']);
    expect(got.map((r) => a.tail(r.logs))).toEqual(logs.map((l) => ({ logs: l.slice(-2), logCount: l.length })));
    // a value not from this answer reads as no log
    expect(a.tail('')).toEqual({ logs: [], logCount: 0 });
    expect(a.log('9')).toEqual([]);
  });

  it('an answer without records and one that is not JSON', () => {
    expect(LeanAnswer.parse('{"code":1,"data":null,"message":"not found"}', 5).value).toEqual({ code: 1, data: null, message: 'not found' });
    expect(() => LeanAnswer.parse('<html>', 5)).toThrow();
  });

  it('read as it arrives, in pieces of any size: the same as the whole answer read at once', () => {
    const tricky = Array.from({ length: 40 }, (_, i) => entry(`${TRICKY[i % TRICKY.length]} #${i}`));
    const texts = [
      answer(JSON.stringify(tricky)),
      answer(JSON.stringify(tricky, null, 2)),
      answer(''),
      answer('[]'),
      answer('[{"a":'),
      answer('[1] x'),
      answer(JSON.stringify([entry('x')]), { stdout: '"logs":"not this"', note: { logs: 5 } }),
      '{"code":1,"data":null,"message":"not found"}',
    ];
    const read = (text: string, tail: number, size: number) => {
      // scanned at every piece, or every few
      const reader = new LeanReader(tail, size % 2 === 0 ? 1 : 3 * size);
      for (let at = 0; at < text.length; at += size) reader.push(text.slice(at, at + size));
      expect(reader.whole).toBe(text);
      return reader.parse(text);
    };
    // the log's count goes on where it stopped: the scan of a text given piece by piece is the
    // scan of the whole (not a give-up that the whole parse would mend)
    for (const text of texts.slice(0, 2)) {
      const start = text.indexOf('"logs":"') + 8;
      const whole = new LogScanner(start, 7).finish(text);
      expect(whole?.count).toBe(40);
      for (const size of [1, 2, 3, 5, 64]) {
        const scanner = new LogScanner(start, 7);
        // until the log's closing quote has come, there is more to scan
        for (let at = start + size; at <= whole!.end; at += size) expect(scanner.step(text.slice(0, at))).toBeUndefined();
        expect(scanner.finish(text)).toEqual(whole);
      }
    }
    for (const text of texts) {
      const whole = LeanAnswer.parse(text, 7);
      const logs = (v: unknown) => (v as { data: { logs?: string } | null }).data?.logs;
      for (const size of [1, 2, 3, 5, 64, 1000]) {
        const { value, answer: a } = read(text, 7, size);
        expect(value).toEqual(whole.value);
        expect(a.tail(logs(value))).toEqual(whole.answer.tail(logs(whole.value)));
      }
    }
  });
});
