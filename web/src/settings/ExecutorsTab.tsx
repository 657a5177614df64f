// "执行器管理": the executor rows (program path, label, session folder, on/off) with detect (is the
// program found on this machine) and test (run it once and show its answer).
import { useState } from 'preact/hooks';
import { toast, toastError, useLoad } from '../lib/hooks';
import { api } from '../lib/api';
import type { ExecutorConfig } from '../lib/types';
import { settingsApi, type DetectAnswer, type TestAnswer } from './settingsApi';
import { Switch } from './common';
import { ListState } from '../components/ListState';

function ExecutorCard(props: { row: ExecutorConfig; onSaved: (r: ExecutorConfig) => void }) {
  const r = props.row;
  const [path, setPath] = useState(r.path);
  const [label, setLabel] = useState(r.display_name);
  const [sessionDir, setSessionDir] = useState(r.session_dir);
  const [busy, setBusy] = useState<string | null>(null);
  const [detect, setDetect] = useState<DetectAnswer | null>(null);
  const [test, setTest] = useState<TestAnswer | null>(null);
  const dirty = path !== r.path || label !== r.display_name || sessionDir !== r.session_dir;

  const run = async (what: string, fn: () => Promise<void>) => {
    setBusy(what);
    try {
      await fn();
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(null);
    }
  };
  const save = (patch: Partial<ExecutorConfig>) =>
    run('save', async () => {
      const saved = await settingsApi.putExecutor(r.name, patch);
      props.onSaved(saved);
      toast('执行器已保存');
    });

  return (
    <div class="card executor-card" data-executor={r.name}>
      <div class="section-head">
        <h3>{r.display_name || r.name}</h3>
        <span class="mono muted small">{r.name}</span>
        <span class="grow-right">
          <Switch label={r.enabled ? '已启用' : '已停用'} checked={r.enabled} disabled={!!busy} onChange={(v) => save({ enabled: v })} />
        </span>
      </div>
      <div class="form-grid">
        <label class="field wide">
          <span>程序路径</span>
          <input class="input mono" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>显示名称</span>
          <input class="input" value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>会话目录</span>
          <input class="input mono" value={sessionDir} onInput={(e) => setSessionDir((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <div class="row gap wrap">
        <button
          class="btn small primary"
          disabled={!dirty || !!busy}
          onClick={() => {
            const patch: Partial<ExecutorConfig> = {};
            if (path !== r.path) patch.path = path.trim();
            if (label !== r.display_name) patch.display_name = label.trim();
            if (sessionDir !== r.session_dir) patch.session_dir = sessionDir.trim();
            void save(patch);
          }}
        >
          保存
        </button>
        <button class="btn small" disabled={!!busy} onClick={() => run('detect', async () => setDetect(await settingsApi.detectExecutor(r.name)))}>
          {busy === 'detect' ? '检测中...' : '检测'}
        </button>
        <button class="btn small" disabled={!!busy} onClick={() => run('test', async () => setTest(await settingsApi.testExecutor(r.name)))}>
          {busy === 'test' ? '测试中...' : '测试'}
        </button>
        {detect && (
          <span class={`small ${detect.binary_found ? 'ok' : 'bad'}`} data-testid="detect-answer">
            {detect.binary_found ? `已找到: ${detect.path_resolved ?? ''}` : '未找到程序'}
          </span>
        )}
      </div>
      {test && (
        <div class={`test-answer ${test.test_passed ? 'ok' : 'bad'}`} data-testid="test-answer">
          <strong>{test.test_passed ? '测试通过' : '测试失败'}</strong>
          {test.output && <pre>{test.output}</pre>}
          {test.error && <pre class="error-text">{test.error}</pre>}
        </div>
      )}
    </div>
  );
}

export function ExecutorsTab() {
  const state = useLoad(api.getExecutors);
  const rows = state.data ?? [];
  return (
    <ListState state={state} empty={rows.length === 0} emptyText="没有执行器。服务启动时会自动准备执行器。" onRetry={state.reload}>
      <div class="card-list">
        {rows.map((r) => (
          <ExecutorCard key={r.id} row={r} onSaved={(saved) => state.set(rows.map((x) => (x.id === saved.id ? saved : x)))} />
        ))}
      </div>
    </ListState>
  );
}
