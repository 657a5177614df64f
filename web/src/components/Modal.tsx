import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])';

function visible(el: HTMLElement): boolean {
  return el.offsetParent !== null || el.getClientRects().length > 0;
}

// A dialog: it takes the focus (its first field, else its first control), keeps Tab inside,
// closes on Escape and gives the focus back to where it was.
export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; footer?: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useEffect(() => {
    const box = ref.current;
    const before = document.activeElement as HTMLElement | null;
    if (box) {
      const body = box.querySelector<HTMLElement>('.modal-body');
      const first =
        [...(body?.querySelectorAll<HTMLElement>(FIELDS) ?? [])].find(visible) ??
        [...(body?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])].find(visible) ??
        [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].find(visible);
      (first ?? box).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose.current();
        return;
      }
      if (e.key !== 'Tab' || !box) return;
      const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(visible);
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && (at === -1 || at === items.length - 1)) {
        e.preventDefault();
        items[0].focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={ref} tabIndex={-1} class={`modal${props.wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-label={props.title}>
        <header class="modal-head">
          <h2>{props.title}</h2>
          <button class="icon-btn" aria-label="关闭" onClick={props.onClose}>
            ×
          </button>
        </header>
        <div class="modal-body">{props.children}</div>
        {props.footer && <footer class="modal-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}

// The usual footer of a dialog: 取消, then the button that confirms.
export function DialogFooter(props: { onCancel: () => void; label: string; onConfirm: () => void; danger?: boolean; disabled?: boolean }) {
  return (
    <>
      <button class="btn" onClick={props.onCancel}>
        取消
      </button>
      <button class={`btn ${props.danger ? 'danger' : 'primary'}`} disabled={props.disabled} onClick={props.onConfirm}>
        {props.label}
      </button>
    </>
  );
}
