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
  // `known`: scans of logs made already (LeanReader), by where their text starts.
  static parse(text: string, tail: number, known?: ReadonlyMap<number, LogScanner>): { value: unknown; answer: LeanAnswer } {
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
      const scan = (known?.get(v + 1) ?? new LogScanner(v + 1, Math.max(1, tail))).finish(text);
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
// the backslash of the \" that closes it, -1 when the log ends inside the string, or MORE when
// the text given ends first. An inner quote is written \" there and an inner escaped quote
// \\\": a quote after an odd run of n backslashes is an inner quote after (n - 1) / 2 inner
// backslashes, which closes the string when that is even. A quote after an even run closes the
// outer string: the log ends inside one of its strings.
const MORE = -2;
function innerStringEnd(text: string, from: number): number {
  for (let q = text.indexOf('"', from); q >= 0; q = text.indexOf('"', q + 1)) {
    let b = q - 1;
    while (b >= from && text.charCodeAt(b) === BACKSLASH) b--;
    const n = q - 1 - b;
    if (n % 2 === 0) return -1;
    if (((n - 1) / 2) % 2 === 0) return q - 1;
  }
  return MORE;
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
// list's elements are found by their depth, skipping strings. It goes on where it stopped as the
// answer's text grows (LeanReader), so an answer's log is counted while it arrives.
export class LogScanner {
  private readonly starts: Float64Array;
  private count = 0;
  private depth = 0;
  private expecting = false;
  private close = -1;
  private i: number;
  // the end: the scan, or null when the text is not a list as the server writes it
  private done: LogScan | null | undefined = undefined;

  constructor(
    readonly start: number,
    private readonly tail: number,
  ) {
    this.starts = new Float64Array(tail);
    this.i = start;
  }

  // Scans on over `text` (the answer so far, the same text grown): the scan once the log's string
  // has ended, null when it is not a log's text, undefined while the text given ends first.
  step(text: string): LogScan | null | undefined {
    if (this.done === undefined) this.done = this.scan(text);
    return this.done;
  }

  // The scan over the whole answer: null also when the log's string does not end.
  finish(text: string): LogScan | null {
    return this.step(text) ?? null;
  }

  private scan(text: string): LogScan | null | undefined {
    const { starts, tail } = this;
    let i = this.i;
    while (i < text.length) {
      const c = text.charCodeAt(i);
      if (c === BACKSLASH) {
        if (i + 1 >= text.length) break;
        const e = text.charCodeAt(i + 1);
        if (e === QUOTE) {
          if (this.depth === 0) return null;
          const q = innerStringEnd(text, i + 2);
          if (q === MORE) break;
          if (q < 0) return null;
          if (this.depth === 1 && this.expecting) {
            starts[this.count++ % tail] = i;
            this.expecting = false;
          }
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
        return this.depth === 0 ? { end: i, count: this.count, starts, close: this.close } : null;
      }
      i++;
      if (isSpace(c)) continue;
      if (this.close >= 0) return null;
      if (this.depth === 0) {
        if (c !== 91 /* [ */) return null;
        this.depth = 1;
        this.expecting = true;
        continue;
      }
      if (this.depth === 1) {
        if (c === 93 /* ] */) {
          this.depth = 0;
          this.close = i - 1;
          continue;
        }
        if (c === 44 /* , */) {
          this.expecting = true;
          continue;
        }
        if (this.expecting) {
          starts[this.count++ % tail] = i - 1;
          this.expecting = false;
        }
      }
      if (c === 123 /* { */ || c === 91 /* [ */) this.depth++;
      else if (c === 125 /* } */ || c === 93 /* ] */) this.depth--;
    }
    this.i = i;
    return undefined;
  }
}

// An answer read as it arrives: its text taken piece by piece, its first log counted meanwhile,
// so that once the last piece is in only the rest of the answer is left to read (`parse`, the
// same as LeanAnswer.parse of the whole text). The pieces are joined and scanned a megabyte at a
// time: every join copies the text so far, and a network gives a large answer in many small
// pieces.
const SCAN_EVERY = 1 << 20;
export class LeanReader {
  private text = '';
  private pieces: string[] = [];
  private waiting = 0;
  private scanner: LogScanner | null = null;

  // `scanEvery`: how much text waits to be joined and scanned
  constructor(
    private readonly tail: number,
    private readonly scanEvery = SCAN_EVERY,
  ) {}

  push(piece: string): void {
    this.pieces.push(piece);
    this.waiting += piece.length;
    if (this.waiting >= this.scanEvery) this.scan();
  }

  // The answer's text so far.
  get whole(): string {
    this.join();
    return this.text;
  }

  parse(text: string): { value: unknown; answer: LeanAnswer } {
    // scans made as the text arrived count only for that same text
    const same = text === this.whole;
    if (same) this.scan();
    const known = same && this.scanner ? new Map([[this.scanner.start, this.scanner]]) : undefined;
    return LeanAnswer.parse(text, this.tail, known);
  }

  private join(): void {
    if (this.pieces.length === 0) return;
    this.text += this.pieces.join('');
    this.pieces = [];
    this.waiting = 0;
  }

  private scan(): void {
    this.join();
    if (!this.scanner) {
      // inside a JSON string every quote is escaped: the first `"logs":"` is a member (one
      // written otherwise is found by parse)
      const at = this.text.indexOf('"logs":"');
      if (at < 0) return;
      this.scanner = new LogScanner(at + 8, Math.max(1, this.tail));
    }
    this.scanner.step(this.text);
  }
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
