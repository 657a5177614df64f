import { statusLabel } from '../lib/format';

export function StatusBadge(props: { status: string }) {
  return (
    <span class={`status status-${props.status}`}>
      <span class="dot" />
      {statusLabel(props.status)}
    </span>
  );
}
