// Hooks over the store and the clock, a loader with its three states, and the page's toasts.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { store, type State } from './store';

// The part of the store a component shows, from the state every component draws (the store's
// snapshot). It is read anew at every render, so a selector that depends on the component's
// props (the todo a detail shows) never answers for the props of an earlier render; a change of
// the store re-renders the component only when the selected value changed.
export function useStore<T>(select: (s: State) => T): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const value = select(store.snapshot());
  const last = useRef({ select, value });
  last.current = { select, value };
  useLayoutEffect(() => {
    const check = () => {
      const { select: current, value: shown } = last.current;
      if (!Object.is(current(store.snapshot()), shown)) rerender(0);
    };
    check();
    return store.subscribe(check);
  }, []);
  return value;
}

// The current time, refreshed every `ms` while `active`.
export function useNow(ms = 1000, active = true): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(id);
  }, [ms, active]);
  return now;
}

export interface Toast {
  id: number;
  text: string;
  kind: 'success' | 'error' | 'info';
}

type ToastListener = (toasts: Toast[]) => void;
let toasts: Toast[] = [];
let nextToast = 1;
const toastListeners = new Set<ToastListener>();

function publish() {
  for (const l of toastListeners) l(toasts);
}

export function toast(text: string, kind: Toast['kind'] = 'success'): void {
  const t = { id: nextToast++, text, kind };
  toasts = [...toasts, t].slice(-4);
  publish();
  setTimeout(
    () => {
      toasts = toasts.filter((x) => x.id !== t.id);
      publish();
    },
    kind === 'error' ? 5000 : 3000,
  );
}

// The message of a thrown value, for the page to show.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function toastError(e: unknown): void {
  toast(errorText(e), 'error');
}

export function useToasts(): Toast[] {
  const [list, setList] = useState(toasts);
  useEffect(() => {
    toastListeners.add(setList);
    return () => {
      toastListeners.delete(setList);
    };
  }, []);
  return list;
}

// Loads once per change of `deps`; a late answer to an earlier load is dropped, and a failed
// reload keeps the data of the last good one.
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
