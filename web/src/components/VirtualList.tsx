// A list that renders only the rows in view (fixed row height), for long lists.
// Rows are keyed by their item (`keyOf`), so a row's element stays with its item when the list
// changes order: the element that has the keyboard focus, or takes a press, is the item's own.
// Preact moves a row's element to reorder it, and a moved element loses the focus; the list gives
// it back.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export function VirtualList<T>(props: {
  items: T[];
  rowHeight: number;
  render: (item: T, index: number) => ComponentChildren;
  keyOf: (item: T) => string | number;
  class?: string;
  overscan?: number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);
  // the element focused inside the list as this render starts, given its focus back should the
  // render have moved it
  const active = typeof document === 'undefined' ? null : document.activeElement;
  const focused = active instanceof HTMLElement && ref.current?.contains(active) ? active : null;
  useLayoutEffect(() => {
    const now = document.activeElement;
    if (focused?.isConnected && focused !== now && (now === null || now === document.body)) focused.focus({ preventScroll: true });
  });
  const overscan = props.overscan ?? 6;
  const first = Math.max(0, Math.floor(scrollTop / props.rowHeight) - overscan);
  const last = Math.min(props.items.length, Math.ceil((scrollTop + height) / props.rowHeight) + overscan);
  const rows = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <div key={props.keyOf(props.items[i])} class="vrow" style={{ top: `${i * props.rowHeight}px`, height: `${props.rowHeight}px` }}>
        {props.render(props.items[i], i)}
      </div>,
    );
  }
  return (
    <div ref={ref} class={`vlist ${props.class ?? ''}`} onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="vlist-inner" style={{ height: `${props.items.length * props.rowHeight}px` }}>
        {rows}
      </div>
    </div>
  );
}
