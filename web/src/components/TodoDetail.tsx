import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { fetchRecordPage } from '../lib/records';
import { store } from '../lib/store';
import { toast, toastError, useNow, useStore } from '../lib/hooks';
import { groupBySession } from '../lib/grouping';
import { parseLogs } from '../lib/events';
import {
  RESUMABLE_EXECUTORS, executorLabel, statusLabel, formatCost, formatDuration, formatNumber, localTime, parseTime, relativeTime,
} from '../lib/format';
import { presetLabel } from '../lib/cron';
import type { ExecutionRecord, ExecutionSummary, Todo } from '../lib/types';
import { StatusBadge } from './StatusDot';
import { Modal } from './Modal';
import { ClockIcon } from './Icons';
import { TodoSettingsDialog } from './TodoSettings';
import { ConversationView } from './ConversationView';
import { tagStyle } from '../lib/color';

const PAGE_SIZES = [5, 10, 20];
const EDITABLE_STATUSES = ['pending', 'running', 'completed', 'failed', 'cancelled'];

function recordDuration(r: ExecutionRecord, now: number): string {
  const start = parseTime(r.started_at);
  if (start === null) return '';
  const end = r.status === 'running' ? now : parseTime(r.finished_at) ?? start;
  return formatDuration(end - start);
}

function RecordCard(props: {
  record: ExecutionRecord;
  todo: Todo;
  now: number;
  onStop: (r: ExecutionRecord) => void;
  onResume: (r: ExecutionRecord) => void;
}) {
  const r = props.record;
  const [open, setOpen] = useState(false);
  const entries = useMemo(() => (open ? parseLogs(r.logs) : []), [open, r.logs]);
  const executor = r.executor ?? 'claudecode';
  const canResume = r.status !== 'running' && !!r.session_id && RESUMABLE_EXECUTORS.has(executor);
  const usage = r.usage;

  const exportLog = async () => {
    try {
      const { exportDocument, toYaml, exportFileName, downloadText } = await import('../lib/exportYaml');
      const doc = exportDocument(r, open ? entries : parseLogs(r.logs), props.todo.title, new Date().toLocaleString('zh-CN', { hour12: false }));
      downloadText(exportFileName(r.id), toYaml(doc));
      toast('导出成功');
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <article class={`record record-${r.status}`} data-record-id={r.id}>
      <header class="record-head">
        <StatusBadge status={r.status} />
        <span class="mono muted">#{r.id}</span>
        <span class="muted" title={localTime(r.started_at)}>
          {relativeTime(r.started_at, props.now)}
        </span>
        <span class="mono">{recordDuration(r, props.now)}</span>
        <span class="muted">{executorLabel(executor)}</span>
        {r.model && <span class="mono muted small">{r.model}</span>}
        {r.trigger_type && r.trigger_type !== 'manual' && <span class="pill">{r.trigger_type}</span>}
        <span class="grow" />
        {usage && (
          <span class="muted small mono" title="输入 / 输出 tokens">
            {formatNumber(usage.input_tokens)} / {formatNumber(usage.output_tokens)}
            {usage.total_cost_usd != null && ` · ${formatCost(usage.total_cost_usd)}`}
          </span>
        )}
      </header>
      {r.resume_message && <div class="muted small">继续对话：{r.resume_message}</div>}
      {r.result && <pre class="record-result">{r.result}</pre>}
      <div class="record-actions">
        <button class="btn small" onClick={() => setOpen(!open)}>
          {open ? '收起日志' : '查看日志'}
        </button>
        {r.status === 'running' && (
          <button class="btn small danger" onClick={() => props.onStop(r)}>
            停止
          </button>
        )}
        {canResume && (
          <button class="btn small" onClick={() => props.onResume(r)}>
            继续对话
          </button>
        )}
        <button class="btn small" onClick={exportLog}>
          导出
        </button>
      </div>
      {open && <ConversationView entries={entries} />}
    </article>
  );
}

function EditDialog(props: { todo: Todo; onClose: () => void }) {
  const [title, setTitle] = useState(props.todo.title);
  const [prompt, setPrompt] = useState(props.todo.prompt);
  const save = async () => {
    if (!title.trim()) {
      toast('请输入 Todo 标题', 'error');
      return;
    }
    try {
      const todo = await api.updateTodo(props.todo.id, { title: title.trim(), prompt, status: props.todo.status });
      store.dispatch({ type: 'UPDATE_TODO', todo });
      toast('已保存');
      props.onClose();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Modal
      title="编辑任务"
      onClose={props.onClose}
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            取消
          </button>
          <button class="btn primary" onClick={save}>
            保存
          </button>
        </>
      }
    >
      <div class="form">
        <label class="field">
          <span>标题</span>
          <input class="input" value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>提示词</span>
          <textarea class="input mono" rows={10} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />
        </label>
      </div>
    </Modal>
  );
}

function ResumeDialog(props: { todo: Todo; record: ExecutionRecord; onClose: () => void; onDone: () => void }) {
  const [message, setMessage] = useState(props.todo.prompt || props.todo.title);
  const send = async () => {
    try {
      await api.resume(props.record.id, message);
      toast('已继续对话，任务开始执行');
      props.onDone();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Modal
      title="继续对话"
      onClose={props.onClose}
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            取消
          </button>
          <button class="btn primary" onClick={send}>
            发送
          </button>
        </>
      }
    >
      <label class="field">
        <span>消息</span>
        <textarea class="input mono" rows={6} value={message} onInput={(e) => setMessage(e.currentTarget.value)} />
      </label>
    </Modal>
  );
}

export function TodoDetail(props: { todoId: number }) {
  const todo = useStore((s) => s.todos.find((t) => t.id === props.todoId));
  const tags = useStore((s) => s.tags);
  const records = useStore((s) => s.executionRecords[props.todoId]);
  const runningHere = useStore((s) => Object.values(s.runningTasks).filter((t) => t.todoId === props.todoId).length);
  const [page, setPage] = useState(1);
  const [limit, setLimit] = useState(5);
  const [total, setTotal] = useState(0);
  const [summary, setSummary] = useState<ExecutionSummary | null>(null);
  const [error, setError] = useState('');
  const [dialog, setDialog] = useState<null | 'edit' | 'settings' | 'delete' | 'again' | { resume: ExecutionRecord }>(null);
  const reloadTick = useStore((s) => s.reloadTick);
  const hasRunning = (records ?? []).some((r) => r.status === 'running');
  const now = useNow(1000, hasRunning);

  const load = useCallback(
    async (p: number, l: number, byHand: boolean) => {
      setError('');
      try {
        const res = await fetchRecordPage(props.todoId, p, l, byHand);
        setTotal(res.total);
        store.dispatch({ type: 'SET_EXECUTION_RECORDS', todoId: props.todoId, records: res.records });
      } catch (e) {
        setError(e instanceof Error ? e.message : String(e));
      }
      api.getSummary(props.todoId).then(setSummary, () => setSummary(null));
    },
    [props.todoId],
  );

  useEffect(() => {
    setPage(1);
    setSummary(null);
    void load(1, limit, false);
  }, [props.todoId]);

  // Follow runs of this todo: reload when one starts or ends, and when the page has to catch up
  // after losing the event stream.
  const status = todo?.status;
  const followed = useRef(false);
  useEffect(() => {
    if (!followed.current) {
      followed.current = true;
      return;
    }
    void load(page, limit, false);
  }, [status, runningHere, reloadTick]);

  const groups = useMemo(() => groupBySession(records ?? []), [records]);

  if (!todo) {
    return (
      <div class="empty">
        <p>任务不存在或已被删除。</p>
      </div>
    );
  }

  // A second click while the todo runs would start a parallel run: ask first.
  const running = todo.status === 'running' || runningHere > 0;
  const askExecute = () => (running ? setDialog('again') : void execute());
  const execute = async () => {
    try {
      await api.execute({ todo_id: todo.id, message: todo.prompt || todo.title, executor: todo.executor ?? null });
      toast('任务已开始执行');
    } catch (e) {
      toastError(e);
    }
  };
  const stop = async (r: ExecutionRecord) => {
    try {
      await api.stop(r.id);
      toast('已发送停止指令');
      await load(page, limit, false);
    } catch (e) {
      toastError(e);
    }
  };
  const changeStatus = async (status: string) => {
    try {
      const t = await api.updateTodo(todo.id, { title: todo.title, prompt: todo.prompt, status });
      store.dispatch({ type: 'UPDATE_TODO', todo: t });
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async () => {
    try {
      await api.deleteTodo(todo.id);
      store.dispatch({ type: 'DELETE_TODO', id: todo.id });
      store.dispatch({ type: 'SELECT_TODO', id: null });
      toast('删除成功');
    } catch (e) {
      toastError(e);
    }
  };
  const pages = Math.max(1, Math.ceil(total / limit));
  const todoTags = tags.filter((t) => todo.tag_ids?.includes(t.id));

  return (
    <section class="page todo-detail">
      <header class="page-head">
        <div class="grow">
          <h2 class="todo-detail-title">{todo.title}</h2>
          <div class="row gap wrap meta-line">
            <StatusBadge status={todo.status} />
            <span class="muted">{executorLabel(todo.executor)}</span>
            {todo.workspace && <span class="mono muted small" title="工作目录">{todo.workspace}</span>}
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
          <button class="btn primary" onClick={askExecute}>
            执行
          </button>
          <select class="input compact" aria-label="状态" value={todo.status} onChange={(e) => changeStatus(e.currentTarget.value)}>
            {EDITABLE_STATUSES.map((s) => (
              <option key={s} value={s}>
                {statusLabel(s)}
              </option>
            ))}
          </select>
          <button class="btn" onClick={() => setDialog('edit')}>
            编辑
          </button>
          <button class="btn" onClick={() => setDialog('settings')}>
            设置
          </button>
          <button class="btn danger" onClick={() => setDialog('delete')}>
            删除
          </button>
        </div>
      </header>
      <div class="page-body">
        {todo.prompt ? <pre class="prompt">{todo.prompt}</pre> : <p class="muted">没有提示词：执行时使用标题。</p>}
        {summary && (
          <div class="summary-row">
            <div class="stat">
              <span class="stat-label">执行</span>
              <span class="stat-value">{summary.total_executions}</span>
            </div>
            <div class="stat">
              <span class="stat-label">成功</span>
              <span class={`stat-value${summary.success_count > 0 ? ' ok' : ''}`}>{summary.success_count}</span>
            </div>
            <div class="stat">
              <span class="stat-label">失败</span>
              <span class={`stat-value${summary.failed_count > 0 ? ' bad' : ''}`}>{summary.failed_count}</span>
            </div>
            <div class="stat">
              <span class="stat-label">Tokens 入/出</span>
              <span class="stat-value mono">
                {formatNumber(summary.total_input_tokens)} / {formatNumber(summary.total_output_tokens)}
              </span>
            </div>
            <div class="stat">
              <span class="stat-label">费用</span>
              <span class="stat-value mono">{formatCost(summary.total_cost_usd)}</span>
            </div>
          </div>
        )}
        <div class="section-head">
          <h3>执行记录</h3>
          <span class="muted small">共 {total} 条</span>
        </div>
        {error ? (
          <div class="empty">
            <p class="error-text">{error}</p>
            <button class="btn" onClick={() => load(page, limit, true)}>
              重试
            </button>
          </div>
        ) : records === undefined ? (
          <div class="empty">加载中...</div>
        ) : records.length === 0 ? (
          <div class="empty">
            <p>还没有执行记录。</p>
            <button class="btn primary" onClick={askExecute}>
              执行
            </button>
          </div>
        ) : (
          <div class="records">
            {groups.map((g) => (
              <div key={g.sessionId ?? `r${g.records[0].id}`} class={`record-group${g.records.length > 1 ? ' multi' : ''}`}>
                {g.sessionId && g.records.length > 1 && <div class="group-label mono muted small">session {g.sessionId}</div>}
                {g.records.map((r) => (
                  <RecordCard key={r.id} record={r} todo={todo} now={now} onStop={stop} onResume={(rec) => setDialog({ resume: rec })} />
                ))}
              </div>
            ))}
          </div>
        )}
        {total > 0 && (
          <div class="pager">
            <button class="btn small" disabled={page <= 1} onClick={() => { setPage(page - 1); void load(page - 1, limit, true); }}>
              上一页
            </button>
            <span class="muted small">
              {page} / {pages}
            </span>
            <button class="btn small" disabled={page >= pages} onClick={() => { setPage(page + 1); void load(page + 1, limit, true); }}>
              下一页
            </button>
            <select
              class="input compact"
              aria-label="每页条数"
              value={limit}
              onChange={(e) => {
                const l = Number(e.currentTarget.value);
                setLimit(l);
                setPage(1);
                void load(1, l, true);
              }}
            >
              {PAGE_SIZES.map((n) => (
                <option key={n} value={n}>
                  {n} 条/页
                </option>
              ))}
            </select>
          </div>
        )}
      </div>
      {dialog === 'edit' && <EditDialog todo={todo} onClose={() => setDialog(null)} />}
      {dialog === 'settings' && <TodoSettingsDialog todo={todo} onClose={() => setDialog(null)} />}
      {dialog === 'delete' && (
        <Modal
          title="删除任务"
          onClose={() => setDialog(null)}
          footer={
            <>
              <button class="btn" onClick={() => setDialog(null)}>
                取消
              </button>
              <button class="btn danger" onClick={() => { setDialog(null); void remove(); }}>
                删除
              </button>
            </>
          }
        >
          <p>确定删除「{todo.title}」？</p>
        </Modal>
      )}
      {dialog === 'again' && (
        <Modal
          title="再次执行"
          onClose={() => setDialog(null)}
          footer={
            <>
              <button class="btn" onClick={() => setDialog(null)}>
                取消
              </button>
              <button class="btn primary" onClick={() => { setDialog(null); void execute(); }}>
                再执行一次
              </button>
            </>
          }
        >
          <p>「{todo.title}」正在执行，确定再启动一次并行的执行？</p>
        </Modal>
      )}
      {dialog !== null && typeof dialog === 'object' && (
        <ResumeDialog todo={todo} record={dialog.resume} onClose={() => setDialog(null)} onDone={() => setDialog(null)} />
      )}
    </section>
  );
}
