import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { store } from '../lib/store';
import { toast, toastError, useLoad, useStore } from '../lib/hooks';
import { ListState } from './ListState';
import type { TodoTemplate } from '../lib/types';
import { DialogFooter, Modal } from './Modal';
import { tagStyle } from '../lib/color';

export function filterTemplates(list: TodoTemplate[], category: string, search: string): TodoTemplate[] {
  const q = search.trim().toLowerCase();
  return list.filter(
    (t) => (category === '' || t.category === category) && (q === '' || t.title.toLowerCase().includes(q) || (t.prompt ?? '').toLowerCase().includes(q)),
  );
}

function TemplatePicker(props: { onPick: (t: TodoTemplate) => void; onClose: () => void }) {
  const state = useLoad(api.getTemplates);
  const list = state.data;
  const [category, setCategory] = useState('');
  const [search, setSearch] = useState('');
  const categories = useMemo(() => [...new Set((list ?? []).map((t) => t.category))], [list]);
  const shown = filterTemplates(list ?? [], category, search);
  // the button that opened the picker is gone: the focus goes to the search field
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => searchRef.current?.focus(), []);
  return (
    <div class="template-picker">
      <div class="row gap">
        <input
          ref={searchRef}
          class="input grow"
          aria-label="搜索模板"
          placeholder="搜索模板"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
        <button class="btn" onClick={props.onClose}>
          收起
        </button>
      </div>
      <div class="chips">
        <button class={`chip${category === '' ? ' active' : ''}`} aria-pressed={category === ''} onClick={() => setCategory('')}>
          全部
        </button>
        {categories.map((c) => (
          <button key={c} class={`chip${category === c ? ' active' : ''}`} aria-pressed={category === c} onClick={() => setCategory(c)}>
            {c}
          </button>
        ))}
      </div>
      <ListState state={state} empty={shown.length === 0} emptyText="没有匹配的模板。" onRetry={state.reload}>
        <ul class="template-list">
          {shown.map((t) => (
            <li key={t.id}>
              <button class="template-item" onClick={() => props.onPick(t)}>
                <span class="template-title">{t.title}</span>
                <span class="muted small">{t.category}</span>
                <span class="template-prompt muted">{t.prompt ?? ''}</span>
              </button>
            </li>
          ))}
        </ul>
      </ListState>
    </div>
  );
}

// After the dialog has closed (and given the focus back to 新建), the focus goes to the new
// todo's 执行, drawn in a frame or two.
function focusNewTodo(id: number) {
  let tries = 0;
  const look = () => {
    const detail = document.querySelector<HTMLElement>(`.todo-detail[data-todo-id="${id}"]`);
    const button = detail?.querySelector<HTMLButtonElement>('.exec-btn');
    if (button) button.focus();
    else if (++tries < 30) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

export function CreateTodoDialog(props: { onClose: () => void; onCreated: () => void }) {
  const tags = useStore((s) => s.tags);
  const [title, setTitle] = useState('');
  const [prompt, setPrompt] = useState('');
  const [tagId, setTagId] = useState<number | null>(null);
  const [picking, setPicking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [titleError, setTitleError] = useState('');
  const titleRef = useRef<HTMLInputElement>(null);

  const submit = async (e?: Event) => {
    e?.preventDefault();
    if (!title.trim()) {
      setTitleError('请输入 Todo 标题');
      toast('请输入 Todo 标题', 'error');
      return;
    }
    setBusy(true);
    try {
      const todo = await api.createTodo({ title: title.trim(), prompt, tag_ids: tagId === null ? [] : [tagId] });
      store.dispatch({ type: 'ADD_TODO', todo });
      store.dispatch({ type: 'SELECT_TODO', id: todo.id });
      toast('Todo 创建成功');
      props.onCreated();
      focusNewTodo(todo.id);
    } catch (err) {
      toastError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title="新建任务"
      onClose={props.onClose}
      wide={picking}
      footer={<DialogFooter onCancel={props.onClose} label="创建" disabled={busy} onConfirm={() => submit()} />}
    >
      <form class="form" onSubmit={submit}>
        {picking ? (
          <TemplatePicker
            onClose={() => setPicking(false)}
            onPick={(t) => {
              setTitle(t.title);
              setPrompt(t.prompt ?? '');
              setTitleError('');
              setPicking(false);
              toast('已应用模板');
              requestAnimationFrame(() => titleRef.current?.focus());
            }}
          />
        ) : (
          <button type="button" class="btn link" onClick={() => setPicking(true)}>
            从模板创建…
          </button>
        )}
        <label class="field">
          <span>标题</span>
          <input
            class={`input${titleError ? ' invalid' : ''}`}
            ref={titleRef}
            name="title"
            value={title}
            placeholder="要做什么？"
            onInput={(e) => {
              setTitle(e.currentTarget.value);
              setTitleError('');
            }}
            autoFocus
          />
          {titleError && <span class="field-error">{titleError}</span>}
        </label>
        <label class="field">
          <span>提示词（可选）</span>
          <textarea class="input mono" name="prompt" rows={6} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />
        </label>
        {tags.length > 0 && (
          <div class="field">
            <span>标签</span>
            <div class="chips">
              <button type="button" class={`chip${tagId === null ? ' active' : ''}`} aria-pressed={tagId === null} onClick={() => setTagId(null)}>
                无
              </button>
              {tags.map((t) => (
                <button
                  type="button"
                  key={t.id}
                  class={`chip${tagId === t.id ? ' active' : ''}`}
                  aria-pressed={tagId === t.id}
                  style={tagStyle(t.color)}
                  onClick={() => setTagId(t.id)}
                >
                  <span class="chip-dot" />
                  {t.name}
                </button>
              ))}
            </div>
          </div>
        )}
      </form>
    </Modal>
  );
}
