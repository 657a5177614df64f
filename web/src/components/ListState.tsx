// The block that draws the three states of a loaded list: loading, the error with a retry, the
// empty sentence and its action.
import type { ComponentChildren } from 'preact';

// Draws loading / error / empty for a list, else the children.
export function ListState(props: {
  state: { loading: boolean; error: string | null; data: unknown };
  empty: boolean;
  emptyText: string;
  emptyAction?: ComponentChildren;
  onRetry: () => void;
  // A retry is under way: its button waits.
  retrying?: boolean;
  children: ComponentChildren;
}) {
  const { state } = props;
  if (state.error && !state.data) {
    return (
      <div class="empty" role="alert">
        <p class="error-text">{state.error}</p>
        <button class="btn small" disabled={props.retrying} onClick={props.onRetry}>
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
