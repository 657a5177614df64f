// The head of a todo's page: its title and what describes it (status, agent, folder, schedule,
// tags), and its actions (run, set the status, edit, settings, delete).
import { api } from '../lib/api';
import { store } from '../lib/store';
import { toastError, useStore } from '../lib/hooks';
import { executorLabel, localTime, statusLabel } from '../lib/format';
import { presetLabel } from '../lib/cron';
import { tagStyle } from '../lib/color';
import type { Todo } from '../lib/types';
import { StatusBadge } from './StatusDot';
import { ClockIcon } from './Icons';

const EDITABLE_STATUSES = ['pending', 'running', 'completed', 'failed', 'cancelled'];

export function TodoHeader(props: { todo: Todo; onExecute: () => void; onOpen: (dialog: 'edit' | 'settings' | 'delete') => void }) {
  const { todo } = props;
  const tags = useStore((s) => s.tags);
  const connected = useStore((s) => s.connected);
  const todoTags = tags.filter((t) => todo.tag_ids?.includes(t.id));
  const changeStatus = async (status: string) => {
    try {
      const t = await api.updateTodo(todo.id, { title: todo.title, prompt: todo.prompt, status });
      store.dispatch({ type: 'UPDATE_TODO', todo: t });
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <header class="page-head">
      <div class="grow">
        <h2 class="todo-detail-title" dir="auto">
          {todo.title}
        </h2>
        <div class="row gap wrap meta-line">
          <StatusBadge status={todo.status} />
          <span class="muted">{executorLabel(todo.executor)}</span>
          {todo.workspace && (
            <span class="mono muted small" title="工作目录">
              {todo.workspace}
            </span>
          )}
          {todo.worktree_enabled && <span class="pill">worktree</span>}
          {todo.scheduler_enabled && todo.scheduler_config && (
            <span class="pill mono" title={todo.scheduler_next_run_at ? `下次：${localTime(todo.scheduler_next_run_at)}` : ''}>
              <ClockIcon /> {presetLabel(todo.scheduler_config) ?? todo.scheduler_config}
            </span>
          )}
          {todoTags.map((t) => (
            <span key={t.id} class="tag" style={tagStyle(t.color)}>
              {t.name}
            </span>
          ))}
        </div>
      </div>
      <div class="row gap wrap actions">
        <button class="btn primary exec-btn" onClick={props.onExecute} disabled={!connected} title={connected ? undefined : '连接已断开'}>
          执行
        </button>
        <select class="input compact" aria-label="状态" value={todo.status} onChange={(e) => changeStatus(e.currentTarget.value)}>
          {EDITABLE_STATUSES.map((s) => (
            <option key={s} value={s}>
              {statusLabel(s)}
            </option>
          ))}
        </select>
        <button class="btn" onClick={() => props.onOpen('edit')}>
          编辑
        </button>
        <button class="btn" onClick={() => props.onOpen('settings')}>
          设置
        </button>
        <button class="btn danger" onClick={() => props.onOpen('delete')}>
          删除
        </button>
      </div>
    </header>
  );
}
