// Browser tests of what the page does with the todo the user picks and with the runs it follows:
// the todo clicked is the todo that runs, and a run's end, however the page learns of it, shows
// everywhere the run is shown.
import { assert, eventually, openPage, sleep } from './harness.mjs';

export function addRunTests({ r, server, browser, setPage }) {
  const open = async (opts) => {
    const p = await openPage(browser(), server, opts);
    setPage(p);
    return p;
  };
  const createTodo = (title, prompt = '') => server.api('POST', '/xyz/todos', { title, prompt, tag_ids: [] });

  r.test('the todo clicked is the todo that runs: rows picked in any order, by mouse and by Enter, then 执行', async () => {
    const todos = [];
    for (let i = 1; i <= 8; i++) todos.push(await createTodo(`选中任务 ${i}`, `[[fake:scenario=ok;result=第 ${i} 个]]`));
    // the second half of the picks with output arriving, so the store changes between them too
    const busy = await createTodo('选中时的背景输出', '[[fake:scenario=long;lines=4000;pause=2]]');
    const page = await open();
    const posted = [];
    page.on('request', (q) => {
      if (q.method() === 'POST' && new URL(q.url()).pathname === '/xyz/execute') posted.push(JSON.parse(q.postData()).todo_id);
    });

    const order = [2, 5, 0, 7, 3, 6, 1, 4, 5, 2, 7, 0];
    const byKey = [false, false, true, false, true, true, false, true, false, true, true, false];
    const waits = [0, 120, 0, 300, 40, 0, 200, 0, 80, 0, 250, 10];
    const wrong = [];
    for (const [step, k] of order.entries()) {
      const todo = todos[k];
      if (step === 6) {
        await server.api('POST', '/xyz/execute', { todo_id: busy.id, message: busy.prompt, executor: null });
        await page.locator('.exec-panel .tab', { hasText: '选中时的背景输出' }).waitFor();
      }
      const row = page.locator(`.todo-row[data-todo-id="${todo.id}"]`);
      if (byKey[step]) {
        await row.focus();
        await page.keyboard.press('Enter');
      } else {
        await row.click();
      }
      // what the user sees: the row highlighted; then 执行 after a moment
      await eventually(async () => (await page.locator('.todo-row.selected').getAttribute('data-todo-id')) === String(todo.id), {
        what: `row ${todo.title} highlighted`,
        timeout: 5000,
      });
      await sleep(waits[step]);
      const shown = await page.locator('.todo-detail').getAttribute('data-todo-id');
      const heading = (await page.locator('.todo-detail-title').textContent()).trim();
      const before = posted.length;
      await page.locator('.todo-detail .exec-btn').click();
      const again = page.getByRole('dialog', { name: '再次执行' });
      const outcome = await Promise.race([
        eventually(() => posted.length > before, { timeout: 5000, what: 'the execute request' }).then(() => 'posted'),
        again.waitFor({ timeout: 5000 }).then(() => 'asked'),
      ]);
      const how = `${step + 1}. ${byKey[step] ? 'Enter on' : 'click on'} ${todo.title}`;
      if (outcome === 'asked') {
        wrong.push(`${how}: asked to run again, for 「${heading}」`);
        await again.getByRole('button', { name: '取消' }).click();
      } else if (posted[before] !== todo.id) {
        wrong.push(`${how}: ran todo ${posted[before]} (detail shows ${shown} 「${heading}」)`);
      } else if (shown !== String(todo.id) || heading !== todo.title) {
        wrong.push(`${how}: the detail showed ${shown} 「${heading}」`);
      }
      await page
        .getByText('任务已开始执行')
        .first()
        .waitFor({ timeout: 5000 })
        .catch(() => {});
    }
    assert(wrong.length === 0, `${wrong.length} of ${order.length} picks acted on another todo:\n${wrong.join('\n')}`);
    await page.context().close();
  });
}
