// "系统设置": the server's settings file (listen address, database, log level, chat options) and
// the chat slash-command rules. Saving reads the current record, lays the form over it and sends
// the whole record.
import { useEffect, useState } from 'preact/hooks';
import { toast, toastError, useLoad, useStore } from '../lib/hooks';
import { settingsApi, type AppConfig } from './settingsApi';
import { ListState } from '../components/ListState';
import { normalizeRules, type RuleDraft } from './rules';

const LOG_LEVELS = ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'];

interface Form {
  port: string;
  host: string;
  db_path: string;
  log_level: string;
  default_response_todo_id: string;
  history_message_max_age_secs: string;
}

function formOf(c: AppConfig): Form {
  return {
    port: String(c.port),
    host: c.host,
    db_path: c.db_path,
    log_level: c.log_level,
    default_response_todo_id: c.default_response_todo_id === null ? '' : String(c.default_response_todo_id),
    history_message_max_age_secs: String(c.history_message_max_age_secs),
  };
}

export function SystemTab() {
  const state = useLoad(settingsApi.getConfig);
  const todos = useStore((s) => s.todos);
  const [form, setForm] = useState<Form | null>(null);
  const [rules, setRules] = useState<RuleDraft[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!state.data) return;
    setForm(formOf(state.data));
    setRules(state.data.slash_command_rules.map((r) => ({ ...r, todo_id: r.todo_id || null })));
  }, [state.data]);

  const set = (k: keyof Form) => (e: Event) => setForm((f) => (f ? { ...f, [k]: (e.target as HTMLInputElement).value } : f));
  const setRule = (i: number, patch: Partial<RuleDraft>) => setRules((rs) => rs.map((r, k) => (k === i ? { ...r, ...patch } : r)));

  const save = async () => {
    if (!form) return;
    setError(null);
    const normal = normalizeRules(rules);
    if ('error' in normal) {
      setError(normal.error);
      toast(normal.error, 'error');
      return;
    }
    const port = Number(form.port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      setError('端口必须是 1 到 65535 之间的整数');
      return;
    }
    const maxAge = Number(form.history_message_max_age_secs);
    if (!Number.isInteger(maxAge) || maxAge < 0) {
      setError('历史消息最长时间必须是非负整数');
      return;
    }
    setBusy(true);
    try {
      const current = await settingsApi.getConfig();
      const next: AppConfig = {
        ...current,
        port,
        host: form.host.trim(),
        db_path: form.db_path.trim(),
        log_level: form.log_level,
        default_response_todo_id: form.default_response_todo_id ? Number(form.default_response_todo_id) : null,
        history_message_max_age_secs: maxAge,
        slash_command_rules: normal.rules,
      };
      const saved = await settingsApi.putConfig(next);
      state.set(saved);
      toast('配置已保存');
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
      {form && (
        <div class="settings-form">
          <div class="card">
            <h3>服务</h3>
            <div class="form-grid">
              <label class="field">
                <span>端口</span>
                <input class="input" name="port" inputMode="numeric" value={form.port} onInput={set('port')} />
              </label>
              <label class="field">
                <span>监听地址</span>
                <input class="input mono" name="host" value={form.host} onInput={set('host')} />
              </label>
              <label class="field wide">
                <span>数据库路径</span>
                <input class="input mono" name="db_path" value={form.db_path} onInput={set('db_path')} />
              </label>
              <label class="field">
                <span>日志级别</span>
                <select class="input" name="log_level" value={form.log_level} onChange={set('log_level')}>
                  {(LOG_LEVELS.includes(form.log_level) ? LOG_LEVELS : [form.log_level, ...LOG_LEVELS]).map((l) => (
                    <option key={l} value={l}>
                      {l}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <p class="muted small">端口、监听地址、数据库路径和日志级别在服务重启后生效。</p>
          </div>
          <div class="card">
            <h3>机器人</h3>
            <div class="form-grid">
              <label class="field">
                <span>默认响应任务</span>
                <select class="input" name="default_response_todo_id" value={form.default_response_todo_id} onChange={set('default_response_todo_id')}>
                  <option value="">不设置</option>
                  {form.default_response_todo_id && !todos.some((t) => String(t.id) === form.default_response_todo_id) && (
                    <option value={form.default_response_todo_id}>#{form.default_response_todo_id}</option>
                  )}
                  {todos.map((t) => (
                    <option key={t.id} value={String(t.id)}>
                      #{t.id} {t.title}
                    </option>
                  ))}
                </select>
              </label>
              <label class="field">
                <span>历史消息最长时间（秒）</span>
                <input
                  class="input"
                  name="history_message_max_age_secs"
                  inputMode="numeric"
                  value={form.history_message_max_age_secs}
                  onInput={set('history_message_max_age_secs')}
                />
              </label>
            </div>
          </div>
          <div class="card">
            <div class="section-head">
              <h3>斜杠命令</h3>
              <span class="muted small">聊天中发送命令时执行对应的任务</span>
              <button class="btn small grow-right" onClick={() => setRules((rs) => [...rs, { slash_command: '', todo_id: null, enabled: true }])}>
                添加命令
              </button>
            </div>
            {rules.length === 0 ? (
              <p class="muted small">还没有斜杠命令。添加一条，把聊天命令和任务连起来。</p>
            ) : (
              <table class="table rules-table">
                <thead>
                  <tr>
                    <th>命令</th>
                    <th>任务</th>
                    <th>启用</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {rules.map((r, i) => (
                    <tr key={i} class="rule-row">
                      <td>
                        <input
                          class="input mono compact"
                          aria-label="命令"
                          placeholder="/deploy"
                          value={r.slash_command}
                          onInput={(e) => setRule(i, { slash_command: (e.target as HTMLInputElement).value })}
                        />
                      </td>
                      <td>
                        <select
                          class="input compact"
                          aria-label="任务"
                          value={r.todo_id === null ? '' : String(r.todo_id)}
                          onChange={(e) => {
                            const v = (e.target as HTMLSelectElement).value;
                            setRule(i, { todo_id: v ? Number(v) : null });
                          }}
                        >
                          <option value="">选择任务</option>
                          {r.todo_id !== null && !todos.some((t) => t.id === r.todo_id) && <option value={String(r.todo_id)}>#{r.todo_id}</option>}
                          {todos.map((t) => (
                            <option key={t.id} value={String(t.id)}>
                              #{t.id} {t.title}
                            </option>
                          ))}
                        </select>
                      </td>
                      <td>
                        <input
                          type="checkbox"
                          aria-label="启用"
                          checked={r.enabled}
                          onChange={(e) => setRule(i, { enabled: (e.target as HTMLInputElement).checked })}
                        />
                      </td>
                      <td>
                        <button class="btn small danger" onClick={() => setRules((rs) => rs.filter((_, k) => k !== i))}>
                          删除
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
          {error && (
            <p class="error-text" role="alert">
              {error}
            </p>
          )}
          <div class="row gap">
            <button class="btn primary" disabled={busy} onClick={save}>
              保存配置
            </button>
            <button class="btn" disabled={busy} onClick={state.reload}>
              重新读取
            </button>
          </div>
        </div>
      )}
    </ListState>
  );
}
