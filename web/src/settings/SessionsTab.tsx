// "Session 管理": the coding agents' own sessions on this machine, with their statistics,
// filters, a detail view and deletion.
import { useEffect, useState } from 'preact/hooks';
import { toast, toastError, useLoad } from '../lib/hooks';
import { formatNumber, localTime, relativeTime } from '../lib/format';
import { Modal } from '../components/Modal';
import { settingsApi, type SessionFilters, type SessionInfo } from './settingsApi';
import { Pager } from './common';
import { ListState } from '../components/ListState';
import { formatBytes } from './rules';

const PAGE_SIZE = 20;

function SessionDetailDialog(props: { id: string; onClose: () => void; onDeleted: () => void }) {
  const state = useLoad(() => settingsApi.sessionDetail(props.id), [props.id]);
  const d = state.data;
  const remove = async () => {
    if (!confirm('删除这个会话的文件？此操作不可撤销。')) return;
    try {
      await settingsApi.deleteSession(props.id);
      toast('删除成功');
      props.onDeleted();
      props.onClose();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Modal
      title="会话详情"
      onClose={props.onClose}
      wide
      footer={
        <>
          <button class="btn danger" onClick={remove}>
            删除会话
          </button>
          <button class="btn" onClick={props.onClose}>
            关闭
          </button>
        </>
      }
    >
      <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
        {d && (
          <div class="form session-detail">
            <dl class="about-list">
              <dt>ID</dt>
              <dd class="mono">{d.info.session_id}</dd>
              <dt>来源</dt>
              <dd>{d.info.source}</dd>
              <dt>项目</dt>
              <dd class="mono">{d.info.project_path || '—'}</dd>
              <dt>模型</dt>
              <dd>{d.info.model || '—'}</dd>
              {d.info.git_branch && (
                <>
                  <dt>分支</dt>
                  <dd class="mono">{d.info.git_branch}</dd>
                </>
              )}
              <dt>Token</dt>
              <dd>
                输入 {formatNumber(d.info.total_input_tokens)} · 输出 {formatNumber(d.info.total_output_tokens)}
              </dd>
              <dt>时间</dt>
              <dd>
                {localTime(d.info.created_at)} — {localTime(d.info.last_active_at)}
              </dd>
            </dl>
            {d.subagents.length > 0 && (
              <div>
                <h3>子代理</h3>
                <ul class="small">
                  {d.subagents.map((s, i) => (
                    <li key={i}>
                      <strong>{s.agent_type}</strong> {s.description} <span class="muted">（{s.message_count} 条消息）</span>
                    </li>
                  ))}
                </ul>
              </div>
            )}
            <div>
              <h3>消息（{d.messages.length}）</h3>
              <div class="messages">
                {d.messages.map((m, i) => (
                  <div key={i} class={`msg msg-${m.role === 'user' ? 'user' : m.role === 'assistant' ? 'assistant' : 'system'}`}>
                    <div class="msg-role">
                      {m.role}
                      {m.timestamp && <span title={m.timestamp}> · {localTime(m.timestamp)}</span>}
                      {m.model && <span> · {m.model}</span>}
                    </div>
                    <pre>{m.content_preview}</pre>
                  </div>
                ))}
              </div>
            </div>
          </div>
        )}
      </ListState>
    </Modal>
  );
}

function Counts(props: { title: string; counts: Record<string, number> }) {
  const entries = Object.entries(props.counts)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 6);
  const max = Math.max(1, ...entries.map((e) => e[1]));
  return (
    <div class="card">
      <h3>{props.title}</h3>
      {entries.length === 0 ? (
        <p class="muted small">暂无数据</p>
      ) : (
        <ul class="bars">
          {entries.map(([k, v]) => (
            <li key={k}>
              <span class="bar-label" title={k}>
                {k || '—'}
              </span>
              <span class="bar-track">
                <span class="bar-fill" style={{ width: `${(v / max) * 100}%` }} />
              </span>
              <span class="bar-value">{v}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function SessionsTab() {
  const [filters, setFilters] = useState<SessionFilters>({});
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [open, setOpen] = useState<string | null>(null);
  const stats = useLoad(settingsApi.sessionStats);
  const list = useLoad(() => settingsApi.sessions({ ...filters, page, page_size: PAGE_SIZE }), [filters, page]);

  // the search box asks the server once typing pauses
  useEffect(() => {
    const id = setTimeout(() => {
      setFilters((f) => (f.search === (search.trim() || undefined) ? f : { ...f, search: search.trim() || undefined }));
      setPage(1);
    }, 300);
    return () => clearTimeout(id);
  }, [search]);

  const setFilter = (k: keyof SessionFilters) => (e: Event) => {
    const v = (e.target as HTMLSelectElement).value;
    setFilters((f) => ({ ...f, [k]: v || undefined }));
    setPage(1);
  };
  const s = stats.data;
  const rows: SessionInfo[] = list.data?.sessions ?? [];
  const pages = Math.max(1, Math.ceil((list.data?.total ?? 0) / PAGE_SIZE));
  const reloadAll = () => {
    list.reload();
    stats.reload();
  };

  return (
    <>
      <div class="stat-grid">
        {[
          ['会话总数', s?.total_sessions],
          ['活跃会话', s?.active_sessions],
          ['今日会话', s?.today_sessions],
          ['输入 Token', s?.total_input_tokens],
          ['输出 Token', s?.total_output_tokens],
        ].map(([label, v]) => (
          <div class="stat" key={label as string}>
            <span class="stat-label">{label}</span>
            <span class="stat-value">{v === undefined ? '…' : formatNumber(v as number)}</span>
          </div>
        ))}
      </div>
      {s && (
        <div class="card-grid">
          <Counts title="按来源" counts={s.by_source} />
          <Counts title="按执行器" counts={s.by_executor} />
          <Counts title="按项目" counts={s.by_project} />
        </div>
      )}
      <div class="card">
        <div class="row gap wrap">
          <input
            class="input compact grow"
            type="search"
            placeholder="搜索会话（提示词、项目、ID）"
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
          <select class="input compact" aria-label="状态" value={filters.status ?? ''} onChange={setFilter('status')}>
            <option value="">全部状态</option>
            <option value="active">活跃</option>
            <option value="completed">已结束</option>
          </select>
          <select class="input compact" aria-label="来源" value={filters.source ?? ''} onChange={setFilter('source')}>
            <option value="">全部来源</option>
            {Object.keys(s?.by_source ?? {}).map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
          <select class="input compact" aria-label="项目" value={filters.project ?? ''} onChange={setFilter('project')}>
            <option value="">全部项目</option>
            {Object.keys(s?.by_project ?? {}).map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
          <button class="btn small" onClick={reloadAll}>
            刷新
          </button>
        </div>
        <ListState state={list} empty={rows.length === 0} emptyText="没有找到会话。编程智能体在本机的会话会出现在这里。" onRetry={list.reload}>
          <table class="table sessions-table">
            <thead>
              <tr>
                <th>会话</th>
                <th>来源</th>
                <th>项目</th>
                <th>消息</th>
                <th>大小</th>
                <th>最后活跃</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={`${r.source}:${r.session_id}`} class="session-row" onClick={() => setOpen(r.session_id)}>
                  <td>
                    <div class="ellipsis session-prompt">{r.first_prompt || <span class="muted">（无提示词）</span>}</div>
                    <div class="mono muted small">
                      {r.session_id.slice(0, 8)}
                      {r.status === 'active' && <span class="pill ok"> 活跃</span>}
                    </div>
                  </td>
                  <td>{r.source}</td>
                  <td class="mono small ellipsis" title={r.project_path}>
                    {r.project_path.split('/').pop() || '—'}
                  </td>
                  <td>{r.message_count}</td>
                  <td class="nowrap">{formatBytes(r.file_size)}</td>
                  <td title={r.last_active_at ?? ''}>{relativeTime(r.last_active_at)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <Pager page={page} pages={pages} onPage={setPage} total={<>共 {list.data?.total ?? 0} 个</>} />
        </ListState>
      </div>
      {open && <SessionDetailDialog id={open} onClose={() => setOpen(null)} onDeleted={reloadAll} />}
    </>
  );
}
