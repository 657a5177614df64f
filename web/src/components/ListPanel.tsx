import { Component } from 'preact';
import { useState } from 'preact/hooks';
import { relativeTime, executorLabel, localTime } from '../lib/format';
import { store } from '../lib/store';
import { loadLists } from '../lib/lists';
import { useStore } from '../lib/hooks';
import type { Tag, Todo } from '../lib/types';
import { VirtualList } from './VirtualList';
import { ClockIcon } from './Icons';
import { StatusBadge } from './StatusDot';
import { tagStyle } from '../lib/color';
import { ListState } from './ListState';

// The pages the panel's buttons open in the main area when no todo is selected.
export type View = 'dashboard' | 'board' | 'settings';

export function visibleTodos(todos: Todo[], tagId: number | null): Todo[] {
  return tagId === null ? todos : todos.filter((t) => t.tag_ids?.includes(tagId));
}

function TagChip(props: { tag: Tag }) {
  return (
    <span class="tag" style={tagStyle(props.tag.color)}>
      {props.tag.name}
    </span>
  );
}

// One row of the list, drawn again only when its todo, its selection or the tags change.
interface RowProps {
  todo: Todo;
  selected: boolean;
  tags: Tag[];
  onOpen: () => void;
}
class TodoRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return next.todo !== p.todo || next.selected !== p.selected || next.tags !== p.tags || next.onOpen !== p.onOpen;
  }

  render() {
    const { props } = this;
    const t = props.todo;
    return (
      <button
        class={`todo-row${props.selected ? ' selected' : ''}`}
        data-todo-id={t.id}
        onClick={() => {
          store.dispatch({ type: 'SELECT_TODO', id: t.id });
          props.onOpen();
        }}
      >
        <div class="todo-row-top">
          <span class="todo-title" dir="auto">
            {t.title}
          </span>
          <StatusBadge status={t.status} />
        </div>
        <div class="todo-row-meta">
          <span class="muted mono">{executorLabel(t.executor)}</span>
          {t.scheduler_enabled && (
            <span class="muted sched" title={t.scheduler_config ?? ''}>
              <ClockIcon title="定时任务" />
            </span>
          )}
          {(t.tag_ids ?? []).slice(0, 3).map((id) => {
            const tag = props.tags.find((x) => x.id === id);
            return tag ? <TagChip key={id} tag={tag} /> : null;
          })}
          <span class="muted grow-right" title={localTime(t.updated_at)}>
            {relativeTime(t.updated_at)}
          </span>
        </div>
      </button>
    );
  }
}

export function ListPanel(props: {
  view: View;
  onView: (v: View) => void;
  onNew: () => void;
  onOpen: () => void;
  theme: string;
  onTheme: () => void;
  main?: boolean;
}) {
  const todos = useStore((s) => s.todos);
  const tags = useStore((s) => s.tags);
  const selectedTagId = useStore((s) => s.selectedTagId);
  const selectedTodoId = useStore((s) => s.selectedTodoId);
  const loadError = useStore((s) => s.loadError);
  const [retrying, setRetrying] = useState(false);
  const shown = visibleTodos(todos, selectedTagId);

  const go = (v: View) => {
    store.dispatch({ type: 'SELECT_TODO', id: null });
    props.onView(v);
    props.onOpen();
  };

  // the list is the page's main content when it is shown alone (a narrow window)
  const Root = props.main ? 'main' : 'aside';
  return (
    <Root class="list-panel" {...(props.main ? { id: 'main', tabIndex: -1 } : {})}>
      <header class="list-head">
        <h1>
          我的任务{' '}
          <span class="count" data-testid="todo-count">
            {shown.length}
          </span>
        </h1>
        <nav class="list-actions">
          <button
            class={`nav-btn${!selectedTodoId && props.view === 'dashboard' ? ' active' : ''}`}
            aria-current={!selectedTodoId && props.view === 'dashboard' ? 'page' : undefined}
            onClick={() => go('dashboard')}
            title="仪表盘"
          >
            仪表盘
          </button>
          <button
            class={`nav-btn${!selectedTodoId && props.view === 'board' ? ' active' : ''}`}
            aria-current={!selectedTodoId && props.view === 'board' ? 'page' : undefined}
            onClick={() => go('board')}
            title="结果看板"
          >
            看板
          </button>
          <button class="nav-btn" onClick={props.onTheme} title="切换主题" aria-label="切换主题">
            {props.theme === 'dark' ? '☀' : '☾'}
          </button>
          <button
            class={`nav-btn${!selectedTodoId && props.view === 'settings' ? ' active' : ''}`}
            aria-current={!selectedTodoId && props.view === 'settings' ? 'page' : undefined}
            onClick={() => go('settings')}
            title="配置管理"
          >
            配置管理
          </button>
          <button class="btn primary" onClick={props.onNew}>
            新建
          </button>
        </nav>
      </header>
      {tags.length > 0 && (
        <div class="tag-filter" role="group" aria-label="按标签筛选">
          <button
            class={`chip${selectedTagId === null ? ' active' : ''}`}
            aria-pressed={selectedTagId === null}
            onClick={() => store.dispatch({ type: 'SELECT_TAG', id: null })}
          >
            全部
          </button>
          {tags.map((t) => (
            <button
              key={t.id}
              class={`chip${selectedTagId === t.id ? ' active' : ''}`}
              aria-pressed={selectedTagId === t.id}
              style={tagStyle(t.color)}
              onClick={() => store.dispatch({ type: 'SELECT_TAG', id: t.id })}
            >
              <span class="chip-dot" />
              {t.name}
            </button>
          ))}
        </div>
      )}
      <ListState
        state={{ loading: false, error: loadError === null ? null : `任务列表加载失败：${loadError}`, data: null }}
        empty={shown.length === 0}
        emptyText={todos.length === 0 ? '还没有任务。' : '这个标签下没有任务。'}
        emptyAction={
          todos.length === 0 && (
            <button class="btn primary" onClick={props.onNew}>
              新建任务
            </button>
          )
        }
        onRetry={() => {
          setRetrying(true);
          void loadLists().finally(() => setRetrying(false));
        }}
        retrying={retrying}
      >
        <VirtualList
          class="todo-list"
          items={shown}
          rowHeight={64}
          keyOf={(t) => t.id}
          render={(t) => <TodoRow todo={t} selected={t.id === selectedTodoId} tags={tags} onOpen={props.onOpen} />}
        />
      </ListState>
    </Root>
  );
}
