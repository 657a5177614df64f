// Small pieces every settings tab shares: a loader hook with the three states of a list, and
// the block that draws them (loading, the error with a retry, the empty sentence and its action).
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../lib/hooks';

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
  reload: () => void;
  set: (v: T) => void;
}

export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (mine !== seq.current) return;
        setData(v);
        setError(null);
        setLoading(false);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, deps);
  useEffect(run, [run]);
  return { data, error, loading, reload: run, set: setData };
}

// Draws loading / error / empty for a list, else the children.
export function ListState(props: {
  state: { loading: boolean; error: string | null; data: unknown };
  empty: boolean;
  emptyText: string;
  emptyAction?: ComponentChildren;
  onRetry: () => void;
  children: ComponentChildren;
}) {
  const { state } = props;
  if (state.error && !state.data) {
    return (
      <div class="empty" role="alert">
        <p class="error-text">{state.error}</p>
        <button class="btn small" onClick={props.onRetry}>
          重试
        </button>
      </div>
    );
  }
  if (state.loading && !state.data) return <div class="empty">加载中...</div>;
  if (props.empty) {
    return (
      <div class="empty">
        <p>{props.emptyText}</p>
        {props.emptyAction}
      </div>
    );
  }
  return <>{props.children}</>;
}

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <label class="switch">
      <input type="checkbox" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      <span>{props.label}</span>
    </label>
  );
}

export function SubTabs<T extends string>(props: { tabs: readonly T[]; value: T; onChange: (t: T) => void }) {
  return (
    <div class="seg" role="tablist">
      {props.tabs.map((t) => (
        <button key={t} role="tab" aria-selected={t === props.value} class={t === props.value ? 'active' : ''} onClick={() => props.onChange(t)}>
          {t}
        </button>
      ))}
    </div>
  );
}

// Previous / next page buttons with "page / pages", after an optional total sentence.
export function Pager(props: { page: number; pages: number; onPage: (p: number) => void; total?: ComponentChildren }) {
  const { page, pages, onPage } = props;
  return (
    <div class="pager">
      {props.total !== undefined && <span class="muted small">{props.total}</span>}
      <button class="btn small" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        上一页
      </button>
      <span class="small">
        {page} / {pages}
      </span>
      <button class="btn small" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        下一页
      </button>
    </div>
  );
}
