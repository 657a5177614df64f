// "备份与恢复": the YAML backup of tags and todos (export all, export chosen todos, import with
// new/overwrite marks through the merge route) and the database copies (status, backup now,
// automatic backups, download, delete).
import { useState } from 'preact/hooks';
import { errorText, toast, toastError, useLoad, useStore } from '../lib/hooks';
import { localTime } from '../lib/format';
import { DEFAULT_BACKUP_CRON } from './constants';
import { saveBlob } from '../lib/download';
import { settingsApi, type BackupStatus } from './settingsApi';
import { Switch } from './common';
import { ListState } from '../components/ListState';
import { fileStamp, formatBytes, planImport, type ImportPlan } from './rules';

function ExportCard() {
  const todos = useStore((s) => s.todos);
  const [picking, setPicking] = useState(false);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);

  const exportAll = async () => {
    setBusy(true);
    try {
      saveBlob(`quonlist-backup-${fileStamp()}.yaml`, await settingsApi.exportAll());
      toast('导出成功');
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const exportChosen = async () => {
    if (!chosen.size) {
      toast('请先选择要导出的任务', 'error');
      return;
    }
    setBusy(true);
    try {
      saveBlob(`quonlist-backup-selected-${fileStamp()}.yaml`, await settingsApi.exportSelected([...chosen]));
      toast('导出成功');
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const toggle = (id: number) =>
    setChosen((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  return (
    <div class="card">
      <h3>导出</h3>
      <p class="muted small">导出标签和任务（标题、提示词、执行器、定时、工作目录）为 YAML 文件。</p>
      <div class="row gap wrap">
        <button class="btn primary" disabled={busy} onClick={exportAll}>
          导出全部
        </button>
        <button class="btn" onClick={() => setPicking(!picking)}>
          {picking ? '收起选择' : '选择任务导出…'}
        </button>
      </div>
      {picking && (
        <div class="pick-list">
          <div class="row gap">
            <button class="btn small" onClick={() => setChosen(new Set(todos.map((t) => t.id)))}>
              全选
            </button>
            <button class="btn small" onClick={() => setChosen(new Set())}>
              清空
            </button>
            <span class="muted small">已选 {chosen.size} 个</span>
            <button class="btn small primary grow-right" disabled={busy || !chosen.size} onClick={exportChosen}>
              导出所选
            </button>
          </div>
          {todos.length === 0 ? (
            <p class="muted small">没有任务可导出。</p>
          ) : (
            <ul class="check-list">
              {todos.map((t) => (
                <li key={t.id}>
                  <label class="check">
                    <input type="checkbox" checked={chosen.has(t.id)} onChange={() => toggle(t.id)} />
                    <span>{t.title}</span>
                  </label>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}

function ImportCard() {
  const todos = useStore((s) => s.todos);
  const [plan, setPlan] = useState<ImportPlan | null>(null);
  const [chosen, setChosen] = useState<boolean[]>([]);
  const [fileName, setFileName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const read = async (file: File) => {
    setError(null);
    setPlan(null);
    setFileName(file.name);
    try {
      const { parse } = await import('yaml');
      let doc: unknown;
      try {
        doc = parse(await file.text());
      } catch (e) {
        throw new Error(`无法读取 YAML: ${errorText(e)}`);
      }
      const p = planImport(doc, todos);
      setPlan(p);
      setChosen(p.rows.map(() => true));
    } catch (e) {
      const msg = errorText(e);
      setError(msg);
      toast(msg, 'error');
    }
  };
  const merge = async () => {
    if (!plan) return;
    const picked = plan.rows.filter((_, i) => chosen[i]).map((r) => r.todo);
    if (!picked.length) {
      toast('请至少选择一个任务', 'error');
      return;
    }
    setBusy(true);
    try {
      await settingsApi.merge({ tags: plan.tags, todos: picked });
      toast('导入成功');
      setTimeout(() => location.reload(), 800);
    } catch (e) {
      toastError(e);
      setBusy(false);
    }
  };
  const overwrites = plan ? plan.rows.filter((r, i) => chosen[i] && r.overwrites !== null).length : 0;

  return (
    <div class="card">
      <h3>导入</h3>
      <p class="muted small">读取 YAML 备份文件，选择要导入的任务；标题和提示词相同的已有任务会被覆盖。</p>
      <label class="btn file-btn">
        选择备份文件…
        <input
          type="file"
          accept=".yaml,.yml,application/x-yaml,text/yaml"
          aria-label="备份文件"
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const f = input.files?.[0];
            if (f) void read(f);
            input.value = '';
          }}
        />
      </label>
      {fileName && <span class="muted small mono">{fileName}</span>}
      {error && (
        <p class="error-text" role="alert">
          {error}
        </p>
      )}
      {plan && (
        <div class="import-plan">
          <p class="small">
            {plan.rows.length} 个任务，{plan.tags.length} 个标签。已选 {chosen.filter(Boolean).length} 个，其中 {overwrites} 个将覆盖已有任务。
          </p>
          <table class="table">
            <thead>
              <tr>
                <th class="col-check">
                  <input
                    type="checkbox"
                    aria-label="全选"
                    checked={chosen.every(Boolean)}
                    onChange={(e) => setChosen(plan.rows.map(() => (e.target as HTMLInputElement).checked))}
                  />
                </th>
                <th>任务</th>
                <th>导入方式</th>
                <th>标签</th>
              </tr>
            </thead>
            <tbody>
              {plan.rows.map((r, i) => (
                <tr key={i} class="import-row">
                  <td>
                    <input
                      type="checkbox"
                      aria-label={`导入 ${r.todo.title}`}
                      checked={chosen[i]}
                      onChange={(e) => setChosen(chosen.map((c, k) => (k === i ? (e.target as HTMLInputElement).checked : c)))}
                    />
                  </td>
                  <td>{r.todo.title}</td>
                  <td>
                    {r.overwrites === null ? (
                      <span class="mark mark-new">新建</span>
                    ) : (
                      <span class="mark mark-overwrite" title={`覆盖任务 #${r.overwrites}`}>
                        覆盖 #{r.overwrites}
                      </span>
                    )}
                  </td>
                  <td class="small muted">{r.todo.tag_names.join('、')}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="row gap">
            <button class="btn primary" disabled={busy} onClick={merge}>
              导入所选
            </button>
            <button class="btn" onClick={() => setPlan(null)}>
              取消
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function AutoBackup(props: { status: BackupStatus; onSaved: () => void }) {
  const s = props.status;
  const [enabled, setEnabled] = useState(s.auto_backup_enabled);
  const [cron, setCron] = useState(s.auto_backup_cron || DEFAULT_BACKUP_CRON);
  const [maxFiles, setMaxFiles] = useState(String(s.auto_backup_max_files || 30));
  const save = async () => {
    const n = Number(maxFiles);
    if (!Number.isInteger(n) || n < 1) {
      toast('保留份数必须是正整数', 'error');
      return;
    }
    try {
      await settingsApi.setAutoBackup({ enabled, cron: cron.trim() || DEFAULT_BACKUP_CRON, max_files: n });
      toast('自动备份设置已保存');
      props.onSaved();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <div class="row gap wrap auto-backup">
      <Switch label="自动备份" checked={enabled} onChange={setEnabled} />
      <label class="row gap small">
        <span class="muted">Cron</span>
        <input class="input compact mono" aria-label="备份 Cron" value={cron} onInput={(e) => setCron((e.target as HTMLInputElement).value)} />
      </label>
      <label class="row gap small">
        <span class="muted">保留</span>
        <input
          class="input compact num"
          aria-label="保留份数"
          inputMode="numeric"
          value={maxFiles}
          onInput={(e) => setMaxFiles((e.target as HTMLInputElement).value)}
        />
        <span class="muted">份</span>
      </label>
      <button class="btn small primary" onClick={save}>
        保存
      </button>
    </div>
  );
}

function DatabaseCard() {
  const state = useLoad(settingsApi.backupStatus);
  const [busy, setBusy] = useState(false);
  const s = state.data;

  const backupNow = async () => {
    setBusy(true);
    try {
      toast(await settingsApi.backupNow());
      state.reload();
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const remove = async (name: string) => {
    if (!confirm(`删除备份 ${name}？`)) return;
    try {
      await settingsApi.deleteBackupFile(name);
      toast('删除成功');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <div class="card">
      <div class="section-head">
        <h3>数据库备份</h3>
        {s && <span class="muted small">上次备份: {s.last_backup ?? '从未'}</span>}
        <span class="grow-right row gap">
          <a class="btn small" href="/xyz/backup/database/download" download>
            下载当前数据库
          </a>
          <button class="btn small primary" disabled={busy} onClick={backupNow}>
            立即备份
          </button>
        </span>
      </div>
      <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
        {s && (
          <>
            <AutoBackup key={`${s.auto_backup_enabled}${s.auto_backup_cron}${s.auto_backup_max_files}`} status={s} onSaved={state.reload} />
            {s.files.length === 0 ? (
              <p class="muted small">还没有备份文件。点击“立即备份”生成第一份。</p>
            ) : (
              <table class="table">
                <thead>
                  <tr>
                    <th>文件</th>
                    <th>大小</th>
                    <th>时间</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {s.files.map((f) => (
                    <tr key={f.name} class="backup-file">
                      <td class="mono">{f.name}</td>
                      <td>{formatBytes(f.size)}</td>
                      <td title={f.created_at}>{localTime(f.created_at) || f.created_at}</td>
                      <td class="actions">
                        <a class="btn small" href={settingsApi.backupFileUrl(f.name)} download={f.name}>
                          下载
                        </a>
                        <button class="btn small danger" onClick={() => remove(f.name)}>
                          删除
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </ListState>
    </div>
  );
}

export function BackupTab() {
  return (
    <div class="settings-form">
      <ExportCard />
      <ImportCard />
      <DatabaseCard />
    </div>
  );
}
