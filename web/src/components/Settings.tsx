// The settings area, loaded on first use as a chunk of its own so the first screen never
// carries it.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../lib/hooks';
import { ListState } from './ListState';

let loaded: ComponentType | null = null;

export function LazySettings() {
  const [Page, setPage] = useState<ComponentType | null>(() => loaded);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (Page) return;
    let alive = true;
    import('../settings/SettingsPage').then(
      (m) => {
        loaded = m.default;
        if (alive) setPage(() => m.default);
      },
      (e: unknown) => alive && setError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [attempt]);
  if (Page) return <Page />;
  return (
    <section class="page">
      <header class="page-head">
        <h2>配置管理</h2>
      </header>
      <ListState
        state={{ loading: !error, error, data: null }}
        empty={false}
        emptyText=""
        onRetry={() => {
          setError(null);
          setAttempt(attempt + 1);
        }}
      >
        {null}
      </ListState>
    </section>
  );
}
