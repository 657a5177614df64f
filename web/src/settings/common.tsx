// Small pieces the settings tabs share: a switch, sub-tabs and a pager.
import type { ComponentChildren } from 'preact';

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
