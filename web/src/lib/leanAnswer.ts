// Reading answers that carry logs without reading the logs whole: an execution record's `logs`
// (and a Sync frame's, for each running task) is one JSON string holding the stored log text,
// itself a JSON list of entries, which after a chatty run is a hundred thousand entries,
// megabytes, of which the page shows the last few thousand and the count. Parsing the answer
// would unescape all of that into one string and parsing the log would build every entry; here
// the answer is parsed with each log left out (its place kept), and a log's entries are counted
// on the answer's text as it is, with only its last ones unescaped and parsed.
//
// The text is read as the server writes it: a quote inside a string as \" and a backslash as
// \\ (never as \u escapes). A log that does not read as a list gives no entries.
import { parseLogs } from './logText';
import type { ParsedLogEntry } from './types';

// Where one log's text sits in the answer: its string's content, still escaped, and what a
// scan of it found (null: not a list as the server writes it).
interface LogSpan {
  start: number;
  end: number;
  scan: LogScan | null;
}

const BACKSLASH = 92;
const QUOTE = 34;

// The closing quote of the JSON string whose content starts at `from` (-1 when there is none):
// the first quote after an even run of backslashes.
function stringEnd(text: string, from: number): number {
  for (let q = text.indexOf('"', from); q >= 0; q = text.indexOf('"', q + 1)) {
    let b = q - 1;
    while (b >= from && text.charCodeAt(b) === BACKSLASH) b--;
    if ((q - 1 - b) % 2 === 0) return q;
  }
  return -1;
}

function skipSpace(text: string, i: number): number {
  while (i < text.length && /\s/.test(text[i])) i++;
  return i;
}

// An answer parsed with its logs left out. Each `logs` member holds the number of its log in the
// answer, by which `log` and `tail` read it; whoever hands a record on empties it first
// (`withoutLog` in records.ts).
export class LeanAnswer {
  private constructor(
    private readonly text: string,
    private readonly spans: LogSpan[],
    private readonly most: number,
  ) {}

  // The answer's value (JSON.parse's), and the answer to read its logs from; `tail`: the most
  // entries of a log `tail` gives.
  static parse(text: string, tail: number): { value: unknown; answer: LeanAnswer } {
    const spans: LogSpan[] = [];
    const parts: string[] = [];
    let copied = 0;
    let i = 0;
    for (;;) {
      // outside strings every quote opens one
      const open = text.indexOf('"', i);
      if (open < 0) break;
      const close = stringEnd(text, open + 1);
      if (close < 0) break;
      i = close + 1;
      if (close - open !== 5 || !text.startsWith('logs', open + 1)) continue;
      let v = skipSpace(text, i);
      if (text[v] !== ':') continue;
      v = skipSpace(text, v + 1);
      if (text[v] !== '"') continue;
      // the scan that counts a log's entries finds where it ends too
      const scan = scanLog(text, v + 1, Math.max(1, tail));
      const end = scan ? scan.end : stringEnd(text, v + 1);
      if (end < 0) break;
      parts.push(text.slice(copied, v + 1), String(spans.length));
      spans.push({ start: v + 1, end, scan });
      copied = end;
      i = end + 1;
    }
    parts.push(text.slice(copied));
    return { value: JSON.parse(parts.join('')), answer: new LeanAnswer(text, spans, Math.max(1, tail)) };
  }

  private span(logs: unknown): LogSpan | undefined {
    return typeof logs === 'string' && /^\d+$/.test(logs) ? this.spans[Number(logs)] : undefined;
  }

  // A record's whole log, as entries (a record of this answer, by its `logs`).
  log(logs: unknown): ParsedLogEntry[] {
    const s = this.span(logs);
    return s ? parseLogs(JSON.parse(`"${this.text.slice(s.start, s.end)}"`) as string) : [];
  }

  // The last entries of a record's log (`tail` of them at most) and how many it has in all.
  tail(logs: unknown): { logs: ParsedLogEntry[]; logCount: number } {
    const s = this.span(logs);
    if (!s) return { logs: [], logCount: 0 };
    const found = s.scan && lastEntries(this.text, s.scan, this.most);
    if (found) return found;
    // not as the server writes it: read whole
    const all = this.log(logs);
    return { logs: all.slice(-this.most), logCount: all.length };
  }
}

// The end of an inner string whose content starts at `from` in the escaped text: the index of
// the backslash of the \" that closes it, or -1. An inner quote is written \" there and an
// inner escaped quote \\\": a quote after an odd run of n backslashes is an inner quote after
// (n - 1) / 2 inner backslashes, which closes the string when that is even. A quote after an
// even run closes the outer string: the log ends inside one of its strings.
function innerStringEnd(text: string, from: number): number {
  for (let q = text.indexOf('"', from); q >= 0; q = text.indexOf('"', q + 1)) {
    let b = q - 1;
    while (b >= from && text.charCodeAt(b) === BACKSLASH) b--;
    const n = q - 1 - b;
    if (n % 2 === 0) return -1;
    if (((n - 1) / 2) % 2 === 0) return q - 1;
  }
  return -1;
}

const isSpace = (c: number) => c === 32 || c === 9 || c === 10 || c === 13;

// What a scan of a log's escaped text found: the closing quote of its string (`end`), how many
// entries its list holds, where the last `tail` of them start (by their number modulo `tail`)
// and where the list closes (-1 for an empty text).
interface LogScan {
  end: number;
  count: number;
  starts: Float64Array;
  close: number;
}

// Scans the log whose escaped text starts at `start`, up to the quote that ends its string: the
// list's elements are found by their depth, skipping strings. Null when the text is not a list
// as the server writes it.
function scanLog(text: string, start: number, tail: number): LogScan | null {
  const starts = new Float64Array(tail);
  let count = 0;
  let depth = 0;
  let expecting = false;
  let close = -1;
  let i = start;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === BACKSLASH) {
      const e = text.charCodeAt(i + 1);
      if (e === QUOTE) {
        if (depth === 0) return null;
        if (depth === 1 && expecting) {
          starts[count++ % tail] = i;
          expecting = false;
        }
        const q = innerStringEnd(text, i + 2);
        if (q < 0) return null;
        i = q + 2;
        continue;
      }
      // whitespace between the log's tokens (\n, \r, \t); anything else is not a log's text
      if (e !== 110 && e !== 114 && e !== 116) return null;
      i += 2;
      continue;
    }
    if (c === QUOTE) {
      // the end of the log's string: after its list, or of an empty text
      return depth === 0 ? { end: i, count, starts, close } : null;
    }
    i++;
    if (isSpace(c)) continue;
    if (close >= 0) return null;
    if (depth === 0) {
      if (c !== 91 /* [ */) return null;
      depth = 1;
      expecting = true;
      continue;
    }
    if (depth === 1) {
      if (c === 93 /* ] */) {
        depth = 0;
        close = i - 1;
        continue;
      }
      if (c === 44 /* , */) {
        expecting = true;
        continue;
      }
      if (expecting) {
        starts[count++ % tail] = i - 1;
        expecting = false;
      }
    }
    if (c === 123 /* { */ || c === 91 /* [ */) depth++;
    else if (c === 125 /* } */ || c === 93 /* ] */) depth--;
  }
  return null;
}

// The count and last entries of a scanned log: only the last `tail` entries are unescaped and
// parsed. Null when they do not read as the scan found them.
function lastEntries(text: string, scan: LogScan, tail: number): { logs: ParsedLogEntry[]; logCount: number } | null {
  const { count, starts, close } = scan;
  if (count === 0) return { logs: [], logCount: 0 };
  const from = starts[Math.max(0, count - tail) % tail];
  try {
    const inner = JSON.parse(`"${text.slice(from, close)}"`) as string;
    const logs = JSON.parse(`[${inner}]`) as ParsedLogEntry[];
    return logs.length === Math.min(count, tail) ? { logs, logCount: count } : null;
  } catch {
    return null;
  }
}
