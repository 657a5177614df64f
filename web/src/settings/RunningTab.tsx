// "运行管理": the execution records still marked running, reloaded every 10 seconds; chosen ones
// can be force-failed together.
import { useEffect, useState } from 'preact/hooks';
import { toast, useLoad, useNow, useStore } from '../lib/hooks';
import { executorLabel, formatDuration, localTime, parseTime } from '../lib/format';
import { settingsApi } from './settingsApi';
import { ListState } from '../components/ListState';

export function RunningTab() {
  const state = useLoad(settingsApi.runningRecords);
  const todos = useStore((s) => s.todos);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);
  const now = useNow(1000);
  const rows = state.data ?? [];

  useEffect(() => {
    const id = setInterval(state.reload, 10000);
    return () => clearInterval(id);
  }, [state.reload]);
  useEffect(() => {
    // forget choices of records that are no longer running
    setChosen((s) => new Set([...s].filter((id) => rows.some((r) => r.id === id))));
  }, [state.data]);

  const stop = async () => {
    if (!chosen.size || !confirm(`强制停止所选的 ${chosen.size} 个任务？`)) return;
    setBusy(true);
    const results = await Promise.allSettled([...chosen].map((id) => settingsApi.forceFail(id)));
    const ok = results.filter((r) => r.status === 'fulfilled').length;
    const bad = results.length - ok;
    if (ok) toast(`已停止 ${ok} 个任务`);
    if (bad) toast(`${bad} 个任务停止失败`, 'error');
    setChosen(new Set());
    setBusy(false);
    state.reload();
  };
  const title = (todoId: number) => todos.find((t) => t.id === todoId)?.title ?? `#${todoId}`;

  return (
    <div class="card">
      <div class="section-head">
        <h3>运行中的执行记录</h3>
        <span class="muted small">每 10 秒刷新</span>
        <span class="grow-right row gap">
          <button class="btn small" onClick={state.reload}>
            刷新
          </button>
          <button class="btn small danger" disabled={busy || !chosen.size} onClick={stop}>
            强制停止所选 ({chosen.size})
          </button>
        </span>
      </div>
      <ListState state={state} empty={rows.length === 0} emptyText="没有正在运行的执行。" onRetry={state.reload}>
        <table class="table">
          <thead>
            <tr>
              <th class="col-check">
                <input
                  type="checkbox"
                  aria-label="全选"
                  checked={rows.length > 0 && chosen.size === rows.length}
                  onChange={(e) => setChosen((e.target as HTMLInputElement).checked ? new Set(rows.map((r) => r.id)) : new Set())}
                />
              </th>
              <th>记录</th>
              <th>任务</th>
              <th>执行器</th>
              <th>开始时间</th>
              <th>已运行</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.id} class="running-row">
                <td>
                  <input
                    type="checkbox"
                    aria-label={`选择记录 ${r.id}`}
                    checked={chosen.has(r.id)}
                    onChange={(e) => {
                      const on = (e.target as HTMLInputElement).checked;
                      setChosen((s) => {
                        const n = new Set(s);
                        if (on) n.add(r.id);
                        else n.delete(r.id);
                        return n;
                      });
                    }}
                  />
                </td>
                <td class="mono">#{r.id}</td>
                <td>{title(r.todo_id)}</td>
                <td>{executorLabel(r.executor)}</td>
                <td title={r.started_at}>{localTime(r.started_at)}</td>
                <td class="mono">{formatDuration(now - (parseTime(r.started_at) ?? now))}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </ListState>
    </div>
  );
}
