// The log of a run, one line per entry, rendering only the lines in view. It follows the end
// until the user scrolls up, by its layout alone (its lines are laid out from the bottom, see
// logWindow.ts): a batch of lines costs no scrolling and no layout read. Clicking a line (or
// Enter on it) opens the whole entry below. A live log may lose its front as it grows (`first`
// counts the entries before the ones given): the lines in view then stay in view.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ParsedLogEntry } from '../lib/types';
import { entryText, entryTypeLabel } from '../lib/logText';
import { ROW, atEnd, linesInView, offsetAfterGrowth } from '../lib/logWindow';

function summary(e: ParsedLogEntry): string {
  if (e.tool_name) {
    let arg = '';
    if (e.tool_input_json) {
      try {
        const v = JSON.parse(e.tool_input_json);
        if (v && typeof v === 'object') {
          const first = Object.values(v as Record<string, unknown>)[0];
          arg = typeof first === 'string' ? first : JSON.stringify(first ?? '');
        }
      } catch {
        arg = e.tool_input_json;
      }
    }
    return `${e.tool_name}${arg ? ` ${arg}` : ''}`;
  }
  return entryText(e.type, e.content);
}

// One formatter for every line: making one per call (toLocaleTimeString) costs more than the
// rest of drawing a fast-moving log.
const TIME = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });

export function time(ts: string): string {
  const t = Date.parse(ts);
  return Number.isNaN(t) ? '' : TIME.format(t);
}

export function LogView(props: { entries: ParsedLogEntry[]; version: number; first?: number }) {
  const ref = useRef<HTMLDivElement>(null);
  // the view's offset from the log's end (logWindow.ts): 0 while it follows the end
  const [offset, setOffset] = useState(0);
  const [height, setHeight] = useState(200);
  const [follow, setFollow] = useState(true);
  const [open, setOpen] = useState<number | null>(null);
  const n = props.entries.length;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  // where the view was last put or seen: only a move up from there (the user's) stops following
  const lastOffset = useRef(0);
  // The log's end, counted from its first line ever: lines come at the end, and may be cut from
  // the front. While following, the view stays at the end by its layout alone; while the user
  // reads higher up, it moves by the lines that came, so they read on in place.
  const first0 = props.first ?? 0;
  const end = first0 + n;
  const lastEnd = useRef(end);
  const lastFirst = useRef(first0);
  useLayoutEffect(() => {
    const added = end - lastEnd.current;
    const cut = first0 - lastFirst.current;
    lastEnd.current = end;
    lastFirst.current = first0;
    if (cut > 0) setOpen((o) => (o === null || o < cut ? null : o - cut));
    const el = ref.current;
    if (follow || added <= 0 || !el) return;
    const next = offsetAfterGrowth(lastOffset.current, added, n, height);
    el.scrollTop = next;
    lastOffset.current = next;
    setOffset(next);
  }, [end, first0]);

  const toEnd = () => {
    const el = ref.current;
    if (el) el.scrollTop = 0;
    lastOffset.current = 0;
    setOffset(0);
    setFollow(true);
  };

  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLDivElement;
    const now = Math.min(0, el.scrollTop);
    const up = now < lastOffset.current - 1;
    lastOffset.current = now;
    setOffset(now);
    if (atEnd(now) && !follow) setFollow(true);
    else if (!atEnd(now) && up && follow) setFollow(false);
  };

  const { first, last } = linesInView(n, height, follow ? 0 : offset);
  const rows = [];
  for (let i = first; i < last; i++) {
    const e = props.entries[i];
    rows.push(
      <div
        key={i}
        class={`log-line log-${e.type}${open === i ? ' open' : ''}`}
        style={{ top: `${i * ROW}px` }}
        role="button"
        tabIndex={0}
        aria-expanded={open === i}
        onClick={() => setOpen(open === i ? null : i)}
        onKeyDown={(ev) => {
          if (ev.key === 'Enter' || ev.key === ' ') {
            ev.preventDefault();
            setOpen(open === i ? null : i);
          }
        }}
      >
        <span class="log-time">{time(e.timestamp)}</span>
        <span class="log-type">{entryTypeLabel(e.type)}</span>
        <span class="log-text">{summary(e)}</span>
      </div>,
    );
  }
  const opened = open !== null ? props.entries[open] : null;

  return (
    <div class="log-view">
      <div class="log-scroll" ref={ref} onScroll={onScroll} data-testid="log-scroll">
        {n === 0 ? (
          <div class="muted log-empty">等待输出…</div>
        ) : (
          <div class="log-inner" style={{ height: `${n * ROW}px` }}>
            {rows}
          </div>
        )}
      </div>
      {!follow && (
        <button class="btn small jump" onClick={toEnd}>
          ↓ 跳到末尾
        </button>
      )}
      {opened && (
        <div class="log-detail">
          <div class="row gap">
            <span class="log-type">{entryTypeLabel(opened.type)}</span>
            <span class="mono muted small">{opened.timestamp}</span>
            <span class="grow" />
            <button class="icon-btn" aria-label="关闭" onClick={() => setOpen(null)}>
              ×
            </button>
          </div>
          <pre dir="auto">{entryText(opened.type, opened.content)}</pre>
          {opened.tool_input_json && <pre class="mono">{opened.tool_input_json}</pre>}
        </div>
      )}
    </div>
  );
}
