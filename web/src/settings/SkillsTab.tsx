// "Skills 管理": every agent's skills (content, ZIP export and import), the comparison of which
// agent has which skill, copying a skill to other agents, and the invocation log.
import { useEffect, useState } from 'preact/hooks';
import { toast, toastError, useLoad } from '../lib/hooks';
import { localTime } from '../lib/format';
import { Modal } from '../components/Modal';
import { saveBlob } from '../lib/download';
import { settingsApi, type ExecutorSkills, type SkillContent } from './settingsApi';
import { SubTabs, Pager } from './common';
import { ListState } from '../components/ListState';
import { formatBytes } from './rules';

const SUBTABS = ['Skills 总览', '对比分析', '同步管理', '调用追踪'] as const;
type Sub = (typeof SUBTABS)[number];

function SkillContentDialog(props: { executor: string; name: string; onClose: () => void }) {
  const state = useLoad<SkillContent>(() => settingsApi.skillContent(props.executor, props.name), [props.executor, props.name]);
  return (
    <Modal title={props.name} onClose={props.onClose} wide>
      <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
        {state.data && (
          <div class="form">
            <pre class="skill-md">{state.data.content || '（SKILL.md 为空）'}</pre>
            <div>
              <h3>文件</h3>
              <ul class="file-list mono small">
                {state.data.files.map((f) => (
                  <li key={f.path}>
                    {f.path} <span class="muted">{formatBytes(f.size)}</span>
                  </li>
                ))}
              </ul>
            </div>
          </div>
        )}
      </ListState>
    </Modal>
  );
}

function Overview(props: { list: ExecutorSkills[]; reload: () => void }) {
  const [open, setOpen] = useState<{ executor: string; name: string } | null>(null);
  const exportZip = async (executor: string, name: string) => {
    try {
      saveBlob(`${name.replace(/\//g, '-')}.zip`, await settingsApi.exportSkill(executor, name));
      toast('导出成功');
    } catch (e) {
      toastError(e);
    }
  };
  const importZip = async (executor: string, file: File) => {
    try {
      await settingsApi.importSkill(executor, await file.arrayBuffer());
      toast('导入成功');
      props.reload();
    } catch (e) {
      toastError(e);
    }
  };
  const total = props.list.reduce((n, e) => n + e.skills.length, 0);
  return (
    <>
      <div class="stat-grid">
        <div class="stat">
          <span class="stat-label">Skills 总数</span>
          <span class="stat-value">{total}</span>
        </div>
        <div class="stat">
          <span class="stat-label">有 Skills 目录的执行器</span>
          <span class="stat-value">{props.list.filter((e) => e.skills_dir_exists).length}</span>
        </div>
      </div>
      {props.list.map((e) => (
        <div class="card skills-card" key={e.executor} data-executor={e.executor}>
          <div class="section-head">
            <h3>{e.executor_label}</h3>
            <span class="muted small">{e.skills.length} 个</span>
            <span class="mono muted small ellipsis">{e.skills_dir}</span>
            <label class="btn small file-btn grow-right">
              导入 ZIP
              <input
                type="file"
                accept=".zip,application/zip"
                aria-label={`导入到 ${e.executor_label}`}
                onChange={(ev) => {
                  const input = ev.target as HTMLInputElement;
                  const f = input.files?.[0];
                  if (f) void importZip(e.executor, f);
                  input.value = '';
                }}
              />
            </label>
          </div>
          {e.skills.length === 0 ? (
            <p class="muted small">{e.skills_dir_exists ? '目录中没有 Skill。' : 'Skills 目录不存在。导入一个 ZIP 或从其他执行器同步。'}</p>
          ) : (
            <table class="table">
              <tbody>
                {e.skills.map((s) => (
                  <tr key={s.name} class="skill-row">
                    <td>
                      <button class="link-btn" onClick={() => setOpen({ executor: e.executor, name: s.name })}>
                        {s.name}
                      </button>
                      {s.version && <span class="pill">v{s.version}</span>}
                      <div class="muted small">{s.description}</div>
                    </td>
                    <td class="small muted nowrap">
                      {s.file_count} 个文件 · {formatBytes(s.total_size)}
                    </td>
                    <td class="actions">
                      <button class="btn small" onClick={() => exportZip(e.executor, s.name)}>
                        导出
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      ))}
      {open && <SkillContentDialog executor={open.executor} name={open.name} onClose={() => setOpen(null)} />}
    </>
  );
}

function Compare(props: { list: ExecutorSkills[] }) {
  const state = useLoad(settingsApi.compareSkills);
  const rows = state.data ?? [];
  const agents = props.list.map((e) => ({ key: e.executor, label: e.executor_label }));
  return (
    <ListState state={state} empty={rows.length === 0} emptyText="没有任何 Skill 可对比。" onRetry={state.reload}>
      <div class="card table-wrap">
        <table class="table compare-table">
          <thead>
            <tr>
              <th>Skill</th>
              {agents.map((a) => (
                <th key={a.key}>{a.label}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.skill_name} class="compare-row">
                <td>
                  <strong>{r.skill_name}</strong>
                  <div class="muted small">{r.description}</div>
                </td>
                {agents.map((a) => {
                  const p = r.executors[a.key];
                  return (
                    <td key={a.key} class={p?.present ? 'ok' : 'muted'} title={p?.modified_at ? localTime(p.modified_at) : undefined}>
                      {p?.present ? `✓${p.version ? ` v${p.version}` : ''}` : '—'}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </ListState>
  );
}

function Sync(props: { list: ExecutorSkills[]; reload: () => void }) {
  const sources = props.list.filter((e) => e.skills.length > 0);
  const [source, setSource] = useState(sources[0]?.executor ?? '');
  const [skill, setSkill] = useState('');
  const [targets, setTargets] = useState<string[]>([]);
  const [answer, setAnswer] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const src = props.list.find((e) => e.executor === source);

  useEffect(() => {
    setSkill(src?.skills[0]?.name ?? '');
    setTargets([]);
  }, [source]);

  if (!sources.length) {
    return (
      <div class="empty">
        <p>还没有任何执行器有 Skill，无法同步。</p>
      </div>
    );
  }
  const sync = async () => {
    if (!skill || !targets.length) {
      toast('请选择 Skill 和目标执行器', 'error');
      return;
    }
    setBusy(true);
    try {
      const text = await settingsApi.syncSkill({ source_executor: source, skill_name: skill, target_executors: targets });
      setAnswer(text);
      toast('同步完成');
      props.reload();
    } catch (e) {
      setAnswer(null);
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card">
      <div class="form-grid">
        <label class="field">
          <span>来源执行器</span>
          <select class="input" name="sync-source" value={source} onChange={(e) => setSource((e.target as HTMLSelectElement).value)}>
            {sources.map((e) => (
              <option key={e.executor} value={e.executor}>
                {e.executor_label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>Skill</span>
          <select class="input" name="sync-skill" value={skill} onChange={(e) => setSkill((e.target as HTMLSelectElement).value)}>
            {src?.skills.map((s) => (
              <option key={s.name} value={s.name}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div class="field">
        <span>同步到</span>
        <div class="row gap wrap">
          {props.list
            .filter((e) => e.executor !== source)
            .map((e) => (
              <label key={e.executor} class="check">
                <input
                  type="checkbox"
                  checked={targets.includes(e.executor)}
                  onChange={(ev) => {
                    const on = (ev.target as HTMLInputElement).checked;
                    setTargets((t) => (on ? [...t, e.executor] : t.filter((x) => x !== e.executor)));
                  }}
                />
                <span>{e.executor_label}</span>
              </label>
            ))}
        </div>
      </div>
      <div class="row gap">
        <button class="btn primary" disabled={busy} onClick={sync}>
          {busy ? '同步中...' : '同步'}
        </button>
      </div>
      {answer && (
        <p class="sync-answer ok" role="status">
          {answer}
        </p>
      )}
    </div>
  );
}

function Invocations(props: { list: ExecutorSkills[] }) {
  const [executor, setExecutor] = useState('');
  const [name, setName] = useState('');
  const [page, setPage] = useState(1);
  const limit = 20;
  const state = useLoad(
    () => settingsApi.invocations({ executor: executor || undefined, skill_name: name.trim() || undefined, page, limit }),
    [executor, name, page],
  );
  const items = state.data?.items ?? [];
  const pages = Math.max(1, Math.ceil((state.data?.total ?? 0) / limit));
  return (
    <div class="card">
      <div class="row gap wrap">
        <select
          class="input compact"
          aria-label="执行器"
          value={executor}
          onChange={(e) => {
            setExecutor((e.target as HTMLSelectElement).value);
            setPage(1);
          }}
        >
          <option value="">全部执行器</option>
          {props.list.map((e) => (
            <option key={e.executor} value={e.executor}>
              {e.executor_label}
            </option>
          ))}
        </select>
        <input
          class="input compact"
          placeholder="Skill 名称"
          value={name}
          onInput={(e) => {
            setName((e.target as HTMLInputElement).value);
            setPage(1);
          }}
        />
        <span class="muted small grow-right">共 {state.data?.total ?? 0} 次</span>
      </div>
      <ListState state={state} empty={items.length === 0} emptyText="还没有调用记录。执行任务时用到的 Skill 会记录在这里。" onRetry={state.reload}>
        <table class="table">
          <thead>
            <tr>
              <th>时间</th>
              <th>Skill</th>
              <th>执行器</th>
              <th>任务</th>
              <th>状态</th>
              <th>耗时</th>
            </tr>
          </thead>
          <tbody>
            {items.map((i) => (
              <tr key={i.id}>
                <td title={i.invoked_at}>{localTime(i.invoked_at) || i.invoked_at}</td>
                <td>{i.skill_name}</td>
                <td>{i.executor}</td>
                <td>{i.todo_title ?? (i.todo_id ? `#${i.todo_id}` : '—')}</td>
                <td>{i.status}</td>
                <td>{i.duration_ms === null ? '—' : `${i.duration_ms} ms`}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <Pager page={page} pages={pages} onPage={setPage} />
      </ListState>
    </div>
  );
}

export function SkillsTab() {
  const [sub, setSub] = useState<Sub>('Skills 总览');
  const state = useLoad(settingsApi.listSkills);
  const list = state.data ?? [];
  return (
    <>
      <div class="row gap">
        <SubTabs tabs={SUBTABS} value={sub} onChange={setSub} />
        <button class="btn small grow-right" onClick={state.reload}>
          刷新
        </button>
      </div>
      <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
        {sub === 'Skills 总览' && <Overview list={list} reload={state.reload} />}
        {sub === '对比分析' && <Compare key={String(state.data?.length)} list={list} />}
        {sub === '同步管理' && <Sync list={list} reload={state.reload} />}
        {sub === '调用追踪' && <Invocations list={list} />}
      </ListState>
    </>
  );
}
