// "标签管理" and "项目目录": the tags (create, delete) and the registered project folders
// (add, rename, remove).
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { store } from '../lib/store';
import { errorText, toast, toastError, useLoad, useStore } from '../lib/hooks';
import { settingsApi } from './settingsApi';
import { ListState } from '../components/ListState';
import { tagStyle } from '../lib/color';

const COLORS = ['#3b5bdb', '#1c7ed6', '#0ca678', '#2f9e44', '#e8890c', '#e03131', '#c2255c', '#7048e8', '#868e96'];

export function TagsTab() {
  const tags = useStore((s) => s.tags);
  const todos = useStore((s) => s.todos);
  const [name, setName] = useState('');
  const [color, setColor] = useState(COLORS[0]);
  const [busy, setBusy] = useState(false);

  const create = async () => {
    const wanted = name.trim();
    const taken = `标签“${wanted}”已存在`;
    if (tags.some((t) => t.name === wanted)) {
      toast(taken, 'error');
      return;
    }
    setBusy(true);
    try {
      const tag = await api.createTag({ name: wanted, color });
      store.dispatch({ type: 'ADD_TAG', tag });
      setName('');
      toast('标签已创建');
    } catch (e) {
      // another page may have made the same name meanwhile: the database refuses a second one
      if (/UNIQUE/i.test(errorText(e))) toast(taken, 'error');
      else toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: number, tagName: string) => {
    if (!confirm(`删除标签“${tagName}”？任务不会被删除。`)) return;
    try {
      await settingsApi.deleteTag(id);
      store.dispatch({ type: 'DELETE_TAG', id });
      toast('删除成功');
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <div class="settings-form">
      <div class="card">
        <h3>新建标签</h3>
        <div class="row gap wrap">
          <input
            class="input compact"
            name="tag-name"
            placeholder="标签名称"
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && create()}
          />
          <div class="swatches" role="radiogroup" aria-label="颜色">
            {COLORS.map((c) => (
              <button
                key={c}
                role="radio"
                aria-checked={c === color}
                aria-label={c}
                class={`swatch${c === color ? ' active' : ''}`}
                style={{ background: c }}
                onClick={() => setColor(c)}
              />
            ))}
          </div>
          <button class="btn primary" disabled={busy} onClick={create}>
            创建
          </button>
        </div>
      </div>
      <div class="card">
        <h3>全部标签</h3>
        {tags.length === 0 ? (
          <div class="empty">
            <p>还没有标签。在上面输入名称创建第一个标签。</p>
          </div>
        ) : (
          <table class="table">
            <thead>
              <tr>
                <th>标签</th>
                <th>任务数</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {tags.map((t) => (
                <tr key={t.id}>
                  <td>
                    <span class="tag" style={tagStyle(t.color)}>
                      {t.name}
                    </span>
                  </td>
                  <td>{todos.filter((x) => x.tag_ids?.includes(t.id)).length}</td>
                  <td class="actions">
                    <button class="btn small danger" onClick={() => remove(t.id, t.name)}>
                      删除
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

export function ProjectDirsTab() {
  const state = useLoad(api.getProjectDirectories);
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [editing, setEditing] = useState<{ id: number; name: string } | null>(null);
  const dirs = state.data ?? [];

  const add = async () => {
    const p = path.trim();
    if (!p) {
      toast('请输入目录路径', 'error');
      return;
    }
    try {
      await api.createProjectDirectory({ path: p, name: name.trim() || p.replace(/\/+$/, '').split('/').pop() || p });
      setPath('');
      setName('');
      toast('目录已添加');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  const rename = async () => {
    if (!editing) return;
    try {
      await settingsApi.updateProjectDirectory(editing.id, editing.name.trim());
      setEditing(null);
      toast('已保存');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async (id: number) => {
    if (!confirm('从列表中移除这个目录？目录本身不会被删除。')) return;
    try {
      await settingsApi.deleteProjectDirectory(id);
      toast('删除成功');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <div class="settings-form">
      <div class="card">
        <h3>添加目录</h3>
        <div class="row gap wrap">
          <input class="input compact mono grow" placeholder="/home/me/project" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
          <input class="input compact" placeholder="名称（可选）" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button class="btn primary" onClick={add}>
            添加
          </button>
        </div>
      </div>
      <div class="card">
        <h3>项目目录</h3>
        <ListState state={state} empty={dirs.length === 0} emptyText="还没有项目目录。添加一个，任务设置里就能直接选择工作目录。" onRetry={state.reload}>
          <table class="table">
            <thead>
              <tr>
                <th>名称</th>
                <th>路径</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {dirs.map((d) => (
                <tr key={d.id}>
                  <td>
                    {editing?.id === d.id ? (
                      <input
                        class="input compact"
                        value={editing.name}
                        onInput={(e) => setEditing({ id: d.id, name: (e.target as HTMLInputElement).value })}
                        onKeyDown={(e) => e.key === 'Enter' && rename()}
                      />
                    ) : (
                      d.name || <span class="muted">—</span>
                    )}
                  </td>
                  <td class="mono">{d.path}</td>
                  <td class="actions">
                    {editing?.id === d.id ? (
                      <>
                        <button class="btn small primary" onClick={rename}>
                          保存
                        </button>
                        <button class="btn small" onClick={() => setEditing(null)}>
                          取消
                        </button>
                      </>
                    ) : (
                      <>
                        <button class="btn small" onClick={() => setEditing({ id: d.id, name: d.name ?? '' })}>
                          重命名
                        </button>
                        <button class="btn small danger" onClick={() => remove(d.id)}>
                          删除
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </ListState>
      </div>
    </div>
  );
}
