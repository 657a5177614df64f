// A todo's page: its head, its prompt and its runs, and the dialogs its actions open.
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { runsNow } from '../lib/model';
import { store } from '../lib/store';
import { toast, toastError, useStore } from '../lib/hooks';
import { TodoSettingsDialog } from './TodoSettings';
import { TodoHeader } from './TodoHeader';
import { TodoRuns } from './TodoRuns';
import { ConfirmDialog, EditDialog } from './TodoDialogs';

export function TodoDetail(props: { todoId: number }) {
  const todo = useStore((s) => s.todos.find((t) => t.id === props.todoId));
  const runningHere = useStore((s) => runsNow(s.runs, props.todoId));
  const [dialog, setDialog] = useState<null | 'edit' | 'settings' | 'delete' | 'again'>(null);

  if (!todo) {
    return (
      <div class="empty">
        <p>任务不存在或已被删除。</p>
      </div>
    );
  }

  // A second click while the todo runs would start a parallel run: ask first.
  const running = todo.status === 'running' || runningHere;
  const askExecute = () => (running ? setDialog('again') : void execute());
  const execute = async () => {
    try {
      const started = await api.execute({ todo_id: todo.id, message: todo.prompt || todo.title, executor: todo.executor ?? null });
      store.dispatch({ type: 'RUN_RECORD', taskId: started.task_id, recordId: started.record_id, todoId: todo.id });
      toast('任务已开始执行');
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async () => {
    try {
      await api.deleteTodo(todo.id);
      store.dispatch({ type: 'DELETE_TODO', id: todo.id });
      store.dispatch({ type: 'SELECT_TODO', id: null });
      toast('删除成功');
    } catch (e) {
      toastError(e);
    }
  };
  const close = () => setDialog(null);

  return (
    <section class="page todo-detail" data-todo-id={todo.id}>
      <TodoHeader todo={todo} onExecute={askExecute} onOpen={setDialog} />
      <div class="page-body">
        {todo.prompt ? (
          <pre class="prompt" dir="auto">
            {todo.prompt}
          </pre>
        ) : (
          <p class="muted">没有提示词：执行时使用标题。</p>
        )}
        <TodoRuns todo={todo} onExecute={askExecute} />
      </div>
      {dialog === 'edit' && <EditDialog todo={todo} onClose={close} />}
      {dialog === 'settings' && <TodoSettingsDialog todo={todo} onClose={close} />}
      {dialog === 'delete' && (
        <ConfirmDialog title="删除任务" label="删除" danger onClose={close} onConfirm={() => void remove()}>
          确定删除「{todo.title}」？
        </ConfirmDialog>
      )}
      {dialog === 'again' && (
        <ConfirmDialog title="再次执行" label="再执行一次" onClose={close} onConfirm={() => void execute()}>
          「{todo.title}」正在执行，确定再启动一次并行的执行？
        </ConfirmDialog>
      )}
    </section>
  );
}
