import { api } from '../lib/api';
import { recordReader } from '../lib/recordReader';
import { panelRuns, runningOf, store } from '../lib/store';
import { toast, toastError, useNow, useStore } from '../lib/hooks';
import { executorLabel, formatDuration, statusLabel } from '../lib/format';
import type { ExecutionRecord, Run } from '../lib/types';
import { LogView } from './LogView';

function findRecord(taskId: string): ExecutionRecord | undefined {
  for (const list of Object.values(store.get().executionRecords)) {
    const r = list.find((x) => x.task_id === taskId);
    if (r) return r;
  }
  return undefined;
}

async function stopTask(task: Run) {
  let record: Pick<ExecutionRecord, 'id'> | undefined = findRecord(task.taskId) ?? (task.recordId === undefined ? undefined : { id: task.recordId });
  if (!record) {
    // Not loaded yet: load the todo's latest records once before giving up.
    try {
      const page = await recordReader.page(task.todoId, 1, 5, false, runningOf(store.get(), task.todoId));
      store.dispatch({ type: 'SET_EXECUTION_RECORDS', todoId: task.todoId, records: page.records, logs: page.logs });
      record = page.records.find((r) => r.task_id === task.taskId);
    } catch {
      // reported below
    }
  }
  if (!record) {
    toast('找不到对应的执行记录', 'error');
    return;
  }
  try {
    await api.stop(record.id);
    store.dispatch({ type: 'STOPPED_HERE', taskId: task.taskId });
    toast('已停止执行');
  } catch (e) {
    toastError(e);
  }
}

function elapsed(t: Run, now: number): string {
  return formatDuration((t.finishedAt ?? now) - t.startedAt);
}

export function ExecutionPanel(props: { collapsed: boolean; onToggle: () => void }) {
  const list = useStore(panelRuns);
  const activeId = useStore((s) => s.activeTaskId);
  const connected = useStore((s) => s.connected);
  const synced = useStore((s) => s.synced);
  const now = useNow(
    1000,
    list.some((t) => t.status === 'running'),
  );
  const active = list.find((t) => t.taskId === activeId) ?? list[0];

  return (
    <section class={`exec-panel${props.collapsed ? ' collapsed' : ''}`} aria-label="执行面板">
      <header class="exec-tabs">
        <div class="tabs" role="tablist">
          {list.map((t) => (
            <button
              key={t.taskId}
              role="tab"
              aria-selected={t === active}
              class={`tab${t === active ? ' active' : ''}`}
              onClick={() => store.dispatch({ type: 'SET_ACTIVE_TASK', taskId: t.taskId })}
            >
              <span class={`dot ${t.status === 'running' ? 'dot-running' : t.success ? 'dot-completed' : 'dot-failed'}`} />
              <span class="tab-title" dir="auto">
                {t.todoTitle}
              </span>
              <span class="mono muted small">{elapsed(t, now)}</span>
            </button>
          ))}
        </div>
        <button class="icon-btn" onClick={props.onToggle} aria-label={props.collapsed ? '展开' : '收起'} title={props.collapsed ? '展开' : '收起'}>
          {props.collapsed ? '▴' : '▾'}
        </button>
      </header>
      {!props.collapsed && active && (
        <div class="exec-body">
          <div class="exec-log">
            <LogView key={active.taskId} entries={active.logs} version={active.logCount} first={active.logCut} />
          </div>
          <aside class="exec-side">
            <div class="row gap">
              <span class={`status status-${active.status === 'running' ? 'running' : active.success ? 'completed' : 'failed'}`}>
                <span class="dot" />
                {statusLabel(active.status === 'running' ? 'running' : active.success ? 'completed' : 'failed')}
              </span>
              <span class="grow" />
              {active.status === 'running' && (
                <button class="btn small danger" onClick={() => stopTask(active)} disabled={!connected} title={connected ? undefined : '连接已断开'}>
                  停止
                </button>
              )}
            </div>
            <div class="muted small">
              {executorLabel(active.executor)} · {active.logCount} 条日志
            </div>
            {active.status === 'running' && active.heard !== synced && (
              <div class="behind small" role="status">
                实时输出中断，正在追上：日志可能不是最新的
              </div>
            )}
            {active.logCount > active.logs.length && <div class="muted small">显示最后 {active.logs.length} 条；完整日志见执行记录</div>}
            {active.executionStats && (
              <div class="muted small mono">
                工具 {active.executionStats.tool_calls} · 轮次 {active.executionStats.conversation_turns} · 思考 {active.executionStats.thinking_count}
              </div>
            )}
            {active.todoProgress && active.todoProgress.length > 0 && (
              <ul class="progress">
                {active.todoProgress.map((p, i) => (
                  <li key={p.id ?? i} class={`progress-${p.status}`}>
                    <span class="progress-mark">{p.status === 'completed' ? '✓' : p.status === 'in_progress' ? '▸' : '○'}</span>
                    {p.content}
                  </li>
                ))}
              </ul>
            )}
            {active.status === 'finished' && active.result && <pre class="record-result">{active.result}</pre>}
          </aside>
        </div>
      )}
    </section>
  );
}
