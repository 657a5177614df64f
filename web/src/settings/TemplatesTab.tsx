// "模板管理": the user's own templates (create, edit, delete) and the built-in ones (read-only,
// can be copied into "我的模板").
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { toast, toastError, useLoad } from '../lib/hooks';
import type { TodoTemplate } from '../lib/types';
import { DialogFooter, Modal } from '../components/Modal';
import { settingsApi } from './settingsApi';
import { SubTabs } from './common';
import { ListState } from '../components/ListState';

const SUBTABS = ['我的模板', '系统模板'] as const;

function TemplateDialog(props: { template: TodoTemplate | null; categories: string[]; onClose: () => void; onSaved: () => void }) {
  const t = props.template;
  const [title, setTitle] = useState(t?.title ?? '');
  const [prompt, setPrompt] = useState(t?.prompt ?? '');
  const [category, setCategory] = useState(t?.category ?? props.categories[0] ?? '通用');
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    if (!title.trim()) {
      setError('请输入模板标题');
      return;
    }
    try {
      if (t) {
        const patch: { title?: string; prompt?: string; category?: string } = {};
        if (title !== t.title) patch.title = title.trim();
        if (prompt !== (t.prompt ?? '')) patch.prompt = prompt;
        if (category !== t.category) patch.category = category.trim();
        await settingsApi.updateTemplate(t.id, patch);
      } else {
        await settingsApi.createTemplate({ title: title.trim(), prompt, category: category.trim() || '通用', sort_order: 0 });
      }
      toast('模板已保存');
      props.onSaved();
      props.onClose();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Modal title={t ? '编辑模板' : '新建模板'} onClose={props.onClose} wide footer={<DialogFooter onCancel={props.onClose} label="保存" onConfirm={save} />}>
      <div class="form">
        <label class="field">
          <span>标题</span>
          <input
            class={`input${error ? ' invalid' : ''}`}
            name="template-title"
            value={title}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
          />
          {error && <span class="field-error">{error}</span>}
        </label>
        <label class="field">
          <span>分类</span>
          <input class="input" list="template-categories" value={category} onInput={(e) => setCategory((e.target as HTMLInputElement).value)} />
          <datalist id="template-categories">
            {props.categories.map((c) => (
              <option key={c} value={c} />
            ))}
          </datalist>
        </label>
        <label class="field">
          <span>提示词</span>
          <textarea class="input mono" rows={10} value={prompt} onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
        </label>
      </div>
    </Modal>
  );
}

export function TemplatesTab() {
  const [sub, setSub] = useState<(typeof SUBTABS)[number]>('我的模板');
  const state = useLoad(api.getTemplates);
  const [editing, setEditing] = useState<TodoTemplate | null | 'new'>(null);
  const all = state.data ?? [];
  const mine = sub === '我的模板';
  const list = all.filter((t) => t.is_system !== mine);
  const categories = [...new Set(all.map((t) => t.category))];

  const remove = async (t: TodoTemplate) => {
    if (!confirm(`删除模板“${t.title}”？`)) return;
    try {
      await settingsApi.deleteTemplate(t.id);
      toast('删除成功');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  const copy = async (t: TodoTemplate) => {
    try {
      await settingsApi.copyTemplate(t.id);
      toast('已复制到我的模板');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <>
      <div class="row gap">
        <SubTabs tabs={SUBTABS} value={sub} onChange={setSub} />
        {mine && (
          <button class="btn small primary grow-right" onClick={() => setEditing('new')}>
            新建模板
          </button>
        )}
      </div>
      <ListState
        state={state}
        empty={list.length === 0}
        emptyText={mine ? '还没有自己的模板。新建一个，或从系统模板复制。' : '没有系统模板。'}
        emptyAction={
          mine ? (
            <button class="btn small" onClick={() => setSub('系统模板')}>
              查看系统模板
            </button>
          ) : undefined
        }
        onRetry={state.reload}
      >
        <div class="card-grid">
          {list.map((t) => (
            <div class="card template-card" key={t.id}>
              <div class="section-head">
                <strong>{t.title}</strong>
                <span class="pill grow-right">{t.category}</span>
              </div>
              <p class="muted small clamp">{t.prompt}</p>
              <div class="row gap">
                {mine ? (
                  <>
                    <button class="btn small" onClick={() => setEditing(t)}>
                      编辑
                    </button>
                    <button class="btn small danger" onClick={() => remove(t)}>
                      删除
                    </button>
                  </>
                ) : (
                  <button class="btn small" onClick={() => copy(t)}>
                    复制到我的模板
                  </button>
                )}
              </div>
            </div>
          ))}
        </div>
      </ListState>
      {editing && (
        <TemplateDialog template={editing === 'new' ? null : editing} categories={categories} onClose={() => setEditing(null)} onSaved={state.reload} />
      )}
    </>
  );
}
