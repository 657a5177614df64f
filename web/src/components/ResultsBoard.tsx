import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { knownEnds, store } from '../lib/store';
import { toast, useLoad, useStore } from '../lib/hooks';
import { ListState } from './ListState';
import { executorLabel, localTime, relativeTime } from '../lib/format';
import type { KnownEnd } from '../lib/store';
import type { RecentCompletedTodo, Todo } from '../lib/types';

export const BOARD_RANGES = [
  { label: '6h', hours: 6 },
  { label: '12h', hours: 12 },
  { label: '24h', hours: 24 },
  { label: '3d', hours: 72 },
  { label: '7d', hours: 168 },
];
export const CUT = 200;
// Cards drawn at first and added each time the end of the board comes into view: a week of
// results is hundreds of cards, of which a screen shows a dozen.
export const PAGE = 48;

export function cutResult(text: string, expanded: boolean): string {
  return !expanded && text.length > CUT ? `${text.slice(0, CUT)}…` : text;
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = document.createElement('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
  toast('已复制');
}

function ResultCard(props: { item: RecentCompletedTodo }) {
  const it = props.item;
  const [expanded, setExpanded] = useState(false);
  const ok = it.execution_status === 'success';
  const text = it.result ?? '';
  return (
    <article class={`result-card ${ok ? 'result-ok' : 'result-bad'}`} data-record-id={it.record_id || undefined}>
      <header class="row gap">
        <span class={`dot ${ok ? 'dot-completed' : 'dot-failed'}`} />
        <button class="link-btn result-title" dir="auto" onClick={() => store.dispatch({ type: 'SELECT_TODO', id: it.todo_id })}>
          {it.title}
        </button>
        <span class="grow" />
        <span class="muted small" title={localTime(it.completed_at)}>
          {relativeTime(it.completed_at)}
        </span>
      </header>
      <div class="muted small">
        {executorLabel(it.executor)}
        {it.model ? ` · ${it.model}` : ''}
      </div>
      {text ? (
        <pre class="result-text" dir="auto">
          {cutResult(text, expanded)}
        </pre>
      ) : (
        <p class="muted result-none">暂无结论</p>
      )}
      {text && (
        <div class="row gap">
          {text.length > CUT && (
            <button class="btn small" onClick={() => setExpanded(!expanded)}>
              {expanded ? '收起' : '展开'}
            </button>
          )}
          <button class="btn small" onClick={() => copyText(text)}>
            复制
          </button>
        </div>
      )}
    </article>
  );
}

// The first cards, and more as the user scrolls to the end (or presses 显示更多).
function Cards(props: { items: RecentCompletedTodo[] }) {
  const [shown, setShown] = useState(PAGE);
  const more = useRef<HTMLDivElement>(null);
  const items = props.items;
  useEffect(() => setShown(PAGE), [items]);
  useEffect(() => {
    const el = more.current;
    if (!el || typeof IntersectionObserver !== 'function') return;
    const io = new IntersectionObserver((seen) => seen.some((e) => e.isIntersecting) && setShown((n) => n + PAGE), { rootMargin: '400px' });
    io.observe(el);
    return () => io.disconnect();
  }, [items, shown >= items.length]);
  return (
    <>
      <div class="result-grid">
        {items.slice(0, shown).map((it) => (
          <ResultCard key={it.key ?? it.record_id} item={it} />
        ))}
      </div>
      {shown < items.length && (
        <div ref={more} class="board-more">
          <button class="btn small" onClick={() => setShown(shown + PAGE)}>
            显示更多（还有 {items.length - shown} 条）
          </button>
        </div>
      )}
    </>
  );
}

// The board as loaded, with the runs that ended after it was asked for in front: a run's end
// shows on the board in the frame it shows everywhere else, not once the board is read again.
export function withEnds(loaded: RecentCompletedTodo[], askedAt: string, ends: Record<string, KnownEnd>, todos: Todo[]): RecentCompletedTodo[] {
  const latest = new Map<number, [string, KnownEnd]>();
  for (const [taskId, end] of Object.entries(ends)) {
    if (end.at > askedAt && !(end.at < (latest.get(end.todoId)?.[1].at ?? ''))) latest.set(end.todoId, [taskId, end]);
  }
  const fresh: RecentCompletedTodo[] = [];
  for (const [todoId, [taskId, end]] of latest) {
    const todo = todos.find((t) => t.id === todoId);
    // the board lists the todos whose last run has ended (none goes on)
    if (!todo || (todo.status !== 'completed' && todo.status !== 'failed')) continue;
    fresh.push({
      todo_id: todoId,
      title: todo.title,
      executor: todo.executor,
      tag_ids: todo.tag_ids,
      completed_at: end.at,
      result: end.result,
      execution_status: end.success ? 'success' : 'failed',
      trigger_type: 'manual',
      record_id: 0,
      key: taskId,
    });
  }
  if (fresh.length === 0) return loaded;
  fresh.sort((a, b) => (a.completed_at < b.completed_at ? 1 : -1));
  return [...fresh, ...loaded.filter((it) => !fresh.some((f) => f.todo_id === it.todo_id))];
}

export function ResultsBoard() {
  const [hours, setHours] = useState(24);
  const todos = useStore((s) => s.todos);
  const ends = useStore(knownEnds);
  const reloadTick = useStore((s) => s.reloadTick);
  const state = useLoad(async () => {
    const askedAt = new Date().toISOString();
    return { askedAt, items: await api.recentCompleted(hours) };
  }, [hours, todos, reloadTick]);
  const items = useMemo(() => state.data && withEnds(state.data.items, state.data.askedAt, ends, todos), [state.data, ends, todos]);
  const okCount = (items ?? []).filter((i) => i.execution_status === 'success').length;
  const badCount = (items ?? []).length - okCount;
  return (
    <section class="page board">
      <header class="page-head">
        <h2>结果看板</h2>
        <div class="seg" role="group" aria-label="时间范围">
          {BOARD_RANGES.map((r) => (
            <button key={r.hours} class={hours === r.hours ? 'active' : ''} aria-pressed={hours === r.hours} onClick={() => setHours(r.hours)}>
              {r.label}
            </button>
          ))}
        </div>
        {items && (
          <>
            <span class="status status-completed">
              <span class="dot" />
              成功 {okCount}
            </span>
            <span class="status status-failed">
              <span class="dot" />
              失败 {badCount}
            </span>
          </>
        )}
      </header>
      <div class="page-body">
        <ListState state={state} empty={items?.length === 0} emptyText="这段时间没有完成的任务。" onRetry={state.reload}>
          <Cards items={items ?? []} />
        </ListState>
      </div>
    </section>
  );
}
