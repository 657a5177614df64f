import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { store } from '../lib/store';
import { toast, toastError, useStore } from '../lib/hooks';
import { DEFAULT_CRON, cronCategories } from '../lib/cron';
import { executorLabel, executorType } from '../lib/format';
import type { ExecutorConfig, ProjectDirectory, Todo } from '../lib/types';
import { DialogFooter, Modal } from './Modal';
import { tagStyle } from '../lib/color';

function baseName(path: string): string {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

export function TodoSettingsDialog(props: { todo: Todo; onClose: () => void }) {
  const t = props.todo;
  const tags = useStore((s) => s.tags);
  const [executors, setExecutors] = useState<ExecutorConfig[]>([]);
  const [dirs, setDirs] = useState<ProjectDirectory[]>([]);
  const [executor, setExecutor] = useState(t.executor || 'claudecode');
  const [workspace, setWorkspace] = useState(t.workspace ?? '');
  const [worktree, setWorktree] = useState(!!t.worktree_enabled);
  const [schedOn, setSchedOn] = useState(!!t.scheduler_enabled);
  const [cron, setCron] = useState(t.scheduler_config || DEFAULT_CRON);
  const [tagIds, setTagIds] = useState<number[]>(t.tag_ids ?? []);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.getExecutors().then(
      (l) => setExecutors(l.filter((e) => e.enabled)),
      () => setExecutors([]),
    );
    api.getProjectDirectories().then(setDirs, () => setDirs([]));
  }, []);

  const executorOptions = executors.map((e) => ({ value: executorType(e.name), label: e.display_name || executorLabel(executorType(e.name)) }));
  if (!executorOptions.some((o) => o.value === executor)) executorOptions.unshift({ value: executor, label: executorLabel(executor) });

  const save = async () => {
    setBusy(true);
    try {
      const ws = workspace.trim();
      if (ws && !dirs.some((d) => d.path === ws)) {
        try {
          await api.createProjectDirectory({ path: ws, name: baseName(ws) });
        } catch {
          // registering the folder is a convenience; the todo keeps its workspace anyway
        }
      }
      await api.updateTodo(t.id, {
        title: t.title,
        prompt: t.prompt,
        status: t.status,
        executor,
        scheduler_enabled: schedOn,
        scheduler_config: cron.trim() || null,
        workspace: ws || null,
        worktree_enabled: worktree,
      });
      await api.updateScheduler(t.id, { scheduler_enabled: schedOn, scheduler_config: cron.trim() || null });
      await api.updateTodoTags(t.id, tagIds);
      const fresh = (await api.getTodos()).find((x) => x.id === t.id);
      if (fresh) store.dispatch({ type: 'UPDATE_TODO', todo: fresh });
      toast('设置已保存');
      props.onClose();
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title="任务设置" onClose={props.onClose} footer={<DialogFooter onCancel={props.onClose} label="保存" disabled={busy} onConfirm={save} />}>
      <div class="form">
        <label class="field">
          <span>执行器</span>
          <select class="input" name="executor" value={executor} onChange={(e) => setExecutor(e.currentTarget.value)}>
            {executorOptions.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>工作目录</span>
          <input
            class="input mono"
            name="workspace"
            list="project-dirs"
            placeholder="/path/to/project"
            value={workspace}
            onInput={(e) => setWorkspace(e.currentTarget.value)}
          />
          <datalist id="project-dirs">
            {dirs.map((d) => (
              <option key={d.id} value={d.path}>
                {d.name ?? ''}
              </option>
            ))}
          </datalist>
        </label>
        <label class="check">
          <input type="checkbox" checked={worktree} onChange={(e) => setWorktree(e.currentTarget.checked)} />
          <span>使用 git worktree</span>
        </label>
        <label class="check">
          <input type="checkbox" name="scheduler_enabled" checked={schedOn} onChange={(e) => setSchedOn(e.currentTarget.checked)} />
          <span>定时执行</span>
        </label>
        <div class="field">
          <label for="todo-cron">Cron（秒 分 时 日 月 周）</label>
          <div class="row gap">
            <input id="todo-cron" class="input mono grow" name="cron" value={cron} onInput={(e) => setCron(e.currentTarget.value)} />
            <select
              class="input"
              aria-label="常用定时"
              value=""
              onChange={(e) => {
                if (e.currentTarget.value) setCron(e.currentTarget.value);
              }}
            >
              <option value="">选择预设…</option>
              {cronCategories().map((c) => (
                <optgroup key={c.category} label={c.category}>
                  {c.presets.map((p) => (
                    <option key={p.label} value={p.cron}>
                      {p.label}
                    </option>
                  ))}
                </optgroup>
              ))}
            </select>
          </div>
        </div>
        {tags.length > 0 && (
          <div class="field">
            <span>标签</span>
            <div class="chips">
              {tags.map((tag) => {
                const on = tagIds.includes(tag.id);
                return (
                  <button
                    type="button"
                    key={tag.id}
                    class={`chip${on ? ' active' : ''}`}
                    aria-pressed={on}
                    style={tagStyle(tag.color)}
                    onClick={() => setTagIds(on ? tagIds.filter((x) => x !== tag.id) : [...tagIds, tag.id])}
                  >
                    <span class="chip-dot" />
                    {tag.name}
                  </button>
                );
              })}
            </div>
          </div>
        )}
      </div>
    </Modal>
  );
}
