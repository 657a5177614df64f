// The dialogs a todo's page opens: edit its title and prompt, resume a run's conversation, and
// a yes-or-no question before an action that cannot be taken back or doubles a run.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { store } from '../lib/store';
import { toast, toastError } from '../lib/hooks';
import type { ExecutionRecord, Todo } from '../lib/types';
import { DialogFooter, Modal } from './Modal';

export function EditDialog(props: { todo: Todo; onClose: () => void }) {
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
    <Modal title="编辑任务" onClose={props.onClose} footer={<DialogFooter onCancel={props.onClose} label="保存" onConfirm={save} />}>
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

export function ResumeDialog(props: { todo: Todo; record: ExecutionRecord; onClose: () => void; onDone: () => void }) {
  const [message, setMessage] = useState(props.todo.prompt || props.todo.title);
  const send = async () => {
    try {
      const started = await api.resume(props.record.id, message);
      store.dispatch({ type: 'RUN_RECORD', taskId: started.task_id, recordId: started.record_id, todoId: props.todo.id });
      toast('已继续对话，任务开始执行');
      props.onDone();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Modal title="继续对话" onClose={props.onClose} footer={<DialogFooter onCancel={props.onClose} label="发送" onConfirm={send} />}>
      <label class="field">
        <span>消息</span>
        <textarea class="input mono" rows={6} value={message} onInput={(e) => setMessage(e.currentTarget.value)} />
      </label>
    </Modal>
  );
}

// Asks before `onConfirm`; the dialog closes first either way.
export function ConfirmDialog(props: {
  title: string;
  label: string;
  danger?: boolean;
  onClose: () => void;
  onConfirm: () => void;
  children: ComponentChildren;
}) {
  const confirm = () => {
    props.onClose();
    props.onConfirm();
  };
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      footer={<DialogFooter onCancel={props.onClose} label={props.label} danger={props.danger} onConfirm={confirm} />}
    >
      <p>{props.children}</p>
    </Modal>
  );
}
