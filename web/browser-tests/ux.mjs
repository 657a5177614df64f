// Browser tests of how the page holds up for a user: a finished run never left showing as
// running, chatty runs, failures that say so, the keyboard, contrast (axe-core), the dashboard's
// date range, the page's own texts and running a todo twice.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import { assert, eventually, openPage, sleep, spin } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const STATUS = { pending: '待执行', running: '执行中', completed: '已完成', failed: '失败', cancelled: '已取消' };

// The serious and critical accessibility violations of what the page shows now.
async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  const found = await page.evaluate(async () => {
    const res = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa'] }, resultTypes: ['violations'] });
    return res.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({
        id: v.id,
        nodes: v.nodes.length,
        first: v.nodes[0]?.failureSummary?.split('\n').slice(0, 2).join(' ') + ' @ ' + v.nodes[0]?.target?.join(' '),
      }));
  });
  return found;
}

export function addUxTests({ r, server, browser, setPage, shot }) {
  const open = async (opts) => {
    const p = await openPage(browser(), server, opts);
    setPage(p);
    return p;
  };
  const createTodo = (title, prompt = '', tag_ids = []) => server.api('POST', '/xyz/todos', { title, prompt, tag_ids });
  const select = async (p, title) => {
    await p.locator('.todo-row', { hasText: title }).first().click();
    await p.locator('.todo-detail-title', { hasText: title }).waitFor();
  };
  const todoStatus = async (id) => (await server.api('GET', '/xyz/todos')).find((t) => t.id === id).status;

  r.test('server restart mid-run: a bar while away, then no todo still shows 执行中', async () => {
    const t = await createTodo('重启时在跑', '[[fake:scenario=sleep;ms=120000]]');
    const page = await open();
    await select(page, '重启时在跑');
    await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
    await page.locator('.todo-detail .page-head .status-running').waitFor();
    await server.stop();
    server.killAgents();
    await page.locator('.conn-bar', { hasText: '连接已断开，正在重连…' }).waitFor({ timeout: 10000 });
    // what needs the server is not offered while it is away
    assert(await page.locator('.todo-detail .exec-btn').isDisabled(), '执行 enabled while disconnected');
    const stop = page.locator('.exec-panel').getByRole('button', { name: '停止' });
    if (await stop.count()) assert(await stop.isDisabled(), '停止 enabled while disconnected');
    await shot(page, 'disconnected-bar');
    await page.getByRole('button', { name: '仪表盘' }).click();
    await page.locator('.dashboard .error-text', { hasText: '无法连接服务器' }).waitFor();
    await server.start();
    await page.locator('.conn-bar').waitFor({ state: 'detached', timeout: 15000 });
    // the dashboard that failed while the server was away loads again by itself
    await page.locator('.dashboard .stat-grid').first().waitFor();
    const want = await todoStatus(t.id);
    assert(want !== 'running', `the server still says running`);
    const row = page.locator('.todo-row', { hasText: '重启时在跑' }).locator('.status');
    await eventually(async () => (await row.textContent()) === STATUS[want], { what: `the row to say ${STATUS[want]}`, timeout: 20000 });
    await select(page, '重启时在跑');
    await page.locator(`.todo-detail .page-head .status-${want}`).waitFor({ timeout: 20000 });
    assert(await page.locator('.todo-detail .exec-btn').isEnabled(), '执行 disabled once connected');
    assert((await page.getByLabel('状态').inputValue()) === want, 'status select');
    await page.locator('.record .status-failed').first().waitFor();
    await page.context().close();
  });

  r.test('a late answer never puts an older list of runs back', async () => {
    const t = await createTodo('迟到的回答', '[[fake:scenario=sleep;ms=1000]]');
    const page = await open();
    // the first page of runs is read before the run starts, and its answer held back until after
    let first = true;
    let read;
    const readBefore = new Promise((resolve) => (read = resolve));
    await page.route('**/xyz/execution-records?*', async (route) => {
      if (!first) return route.continue();
      first = false;
      const answer = await route.fetch();
      read();
      await sleep(2500);
      await route.fulfill({ response: answer });
    });
    await page.locator('.todo-row', { hasText: '迟到的回答' }).first().click();
    await readBefore;
    await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
    await page.locator('.todo-detail .record').first().waitFor({ timeout: 20000 });
    await sleep(3000);
    assert((await page.locator('.todo-detail .record').count()) === 1, 'the run vanished when the earlier answer came');
    assert((await page.getByText('还没有执行记录。').count()) === 0, 'the empty list came back');
    await page.context().close();
  });

  r.test('a failed first load shows the error and 重试, never the empty list', async () => {
    await createTodo('重试后可见');
    const p = await browser()
      .newContext({ viewport: { width: 1200, height: 800 } })
      .then((c) => c.newPage());
    setPage(p);
    let refuse = true;
    await p.route('**/xyz/todos', (route) => (refuse ? route.abort('connectionrefused') : route.continue()));
    await p.goto(server.base + '/');
    await p.getByText('无法连接服务器').first().waitFor();
    assert((await p.getByText('还没有任务。').count()) === 0, 'the empty state was shown');
    await shot(p, 'load-error');
    refuse = false;
    await p.locator('.list-panel').getByRole('button', { name: '重试' }).click();
    await p.locator('.todo-row', { hasText: '重试后可见' }).waitFor();
    await p.context().close();
  });

  // The figures (the end's time after the server's finish, goal 3 s; the clicks, goal median
  // 100 ms) are printed and measured by bench/ui_busy_bench.mjs; the test asks only that the
  // end is shown with its result.
  r.goal('a chatty run (20,000 lines a second for 5 s, 8 spinning processes beside): 已完成 and the result shown, its time reported', async () => {
    const RESULT = '话痨任务的结论';
    const t = await createTodo('话痨任务', `[[fake:scenario=long;lines=100000;rate=20000;result=${RESULT}]]`);
    // the clicks go round a list of at least ten todos, whatever ran before this test
    const have = (await server.api('GET', '/xyz/todos')).length;
    for (let i = have; i < 10; i++) await createTodo(`点击目标 ${i}`);
    const spinners = spin(8);
    try {
      const page = await open();
      const opens = () => page.evaluate(() => performance.getEntriesByName('zub:stream-open').length);
      await eventually(async () => (await opens()) >= 1, { what: 'the event stream', timeout: 20000 });
      // What the page shows, looked at once a frame (an observer of every change would itself
      // weigh on a page that changes many times a second): the lines in the panel over time,
      // and the moment the panel shows the run completed with its result.
      await page.evaluate(() => {
        window.__lines = [];
        window.__finish = null;
        const look = () => {
          const side = document.querySelector('.exec-side');
          const m = side?.querySelector('.muted.small')?.textContent?.match(/(\d+) 条日志/);
          if (m) window.__lines.push([Date.now(), Number(m[1])]);
          const status = side?.querySelector('.status')?.textContent?.trim();
          const result = side?.querySelector('.record-result')?.textContent ?? null;
          if (status === '已完成' && result !== null) window.__finish = { at: Date.now(), result, lines: m ? Number(m[1]) : 0 };
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
      const clickedAt = Date.now();
      // the server's finish, seen by polling the todo list (small, unlike the record and its log)
      let serverDone = 0;
      const watch = (async () => {
        while (!serverDone && Date.now() - clickedAt < 120000) {
          const status = await todoStatus(t.id).catch(() => 'running');
          if (status !== 'running') serverDone = Date.now();
          else await sleep(50);
        }
      })();
      await page.locator('.exec-panel .tab', { hasText: '话痨任务' }).waitFor();
      const roundTrips = [];
      for (let k = 0; !serverDone && k < 200; k++) {
        const rt = await page.evaluate(
          (i) =>
            new Promise((resolve) => {
              const rows = document.querySelectorAll('.todo-row');
              const t0 = performance.now();
              rows[i % rows.length].click();
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
            }),
          k,
        );
        roundTrips.push(rt);
        await sleep(200);
      }
      await watch;
      assert(serverDone, 'the run did not finish on the server');
      const finish = await eventually(() => page.evaluate(() => window.__finish), { what: 'the finish in the page', timeout: 30000 }).catch(() => null);
      const lines = await page.evaluate(() => window.__lines);
      const linesAt = (when) => (lines.filter(([at]) => at <= when).at(-1) ?? [0, 0])[1];
      const lag = finish ? finish.at - serverDone : NaN;
      const reopened = (await opens()) - 1;
      // how the page learnt of the end: the stream's openings and the page's own catching up,
      // in ms from the server's finish
      const marks = await page.evaluate(() =>
        performance
          .getEntries()
          .filter((e) => ['zub:stream-open', 'zub:end-stream', 'zub:end-record', 'zub:end-records'].includes(e.name))
          .map((e) => [e.name.slice(4), performance.timeOrigin + e.startTime]),
      );
      const path = marks.map(([n, at]) => `${n} ${Math.round(at - serverDone)}`).join(', ');
      r.note(
        `chatty run (load ${os.loadavg()[0].toFixed(1)}, 8 spinners): server finished ${serverDone - clickedAt} ms after the start; ` +
          `page showed 已完成 and the result ${finish ? `${lag} ms after the server` : 'never'} (goal 3000 ms); ` +
          `log lines shown at the server's finish ${linesAt(serverDone)}, at the page's finish ${finish ? finish.lines : '-'} of 100,000+; ` +
          `${reopened} new connection(s) [${path}]; click-to-frame median ${roundTrips.length ? median(roundTrips).toFixed(0) : '-'} ms, ` +
          `max ${roundTrips.length ? Math.max(...roundTrips).toFixed(0) : '-'} ms of ${roundTrips.length} (goal median 100 ms)`,
      );
      // Whatever the path (kept up, or dropped and caught up), the user is shown the end.
      assert(finish, 'the page never showed 已完成 with the result within 30 s of the server');
      assert(finish.result.trim() === RESULT, `result shown "${finish.result}"`);
      await eventually(async () => (await page.locator('.todo-row', { hasText: '话痨任务' }).locator('.status').textContent()) === '已完成', {
        what: 'row completed',
      });
      await page.context().close();
    } finally {
      spinners.stop();
    }
  });

  r.test('keyboard: a dialog takes focus, keeps Tab inside, Escape gives it back; pressed state; log lines open with Enter', async () => {
    if ((await server.api('GET', '/xyz/tags')).length === 0) await server.api('POST', '/xyz/tags', { name: '键盘', color: '#1c7ed6' });
    const t = await createTodo('键盘看日志', '[[fake:scenario=ok;result=好]]');
    await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
    await eventually(async () => (await server.api('GET', `/xyz/execution-records?todo_id=${t.id}`)).records[0]?.status === 'success', { what: 'run' });
    const page = await open();
    const newBtn = page.getByRole('button', { name: '新建', exact: true });
    await newBtn.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '新建任务' });
    await dialog.waitFor();
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('name') === 'title'), { what: 'focus on the title' });
    await shot(page, 'dialog-focus');
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
      assert(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert(await page.evaluate(() => document.activeElement?.textContent?.trim() === '新建'), 'focus went back to 新建');

    // selection is told to assistive technology, not by colour alone
    assert((await page.getByRole('button', { name: '30天' }).getAttribute('aria-pressed')) === 'true', 'range 30天 pressed');
    assert((await page.getByRole('button', { name: '7天' }).getAttribute('aria-pressed')) === 'false', 'range 7天 not pressed');
    const all = page.locator('.tag-filter .chip', { hasText: '全部' });
    assert((await all.getAttribute('aria-pressed')) === 'true', 'chip 全部 pressed');

    // a log line opens from the keyboard
    await select(page, '键盘看日志');
    await page.getByRole('button', { name: '查看日志' }).first().click();
    await page.getByRole('button', { name: '原始日志' }).click();
    const line = page.locator('.raw-log .log-line').first();
    await line.focus();
    await page.keyboard.press('Enter');
    await page.locator('.raw-log .log-detail').waitFor({ timeout: 20000 });
    assert((await line.getAttribute('aria-expanded')) === 'true', 'aria-expanded');
    await page.context().close();
  });

  r.test('contrast and accessibility: axe-core finds no serious violation on the main screens, both themes', async () => {
    const colors = ['#3b5bdb', '#1c7ed6', '#0ca678', '#2f9e44', '#e8890c', '#e03131', '#c2255c', '#7048e8', '#868e96'];
    const existing = await server.api('GET', '/xyz/tags');
    const tagIds = [];
    for (const [i, c] of colors.entries()) {
      const name = `色${i}`;
      const tag = existing.find((x) => x.name === name) ?? (await server.api('POST', '/xyz/tags', { name, color: c }));
      tagIds.push(tag.id);
    }
    const t = await createTodo('带很多标签', '看看标签');
    await server.api('PUT', `/xyz/todos/${t.id}/tags`, { tag_ids: tagIds });
    // runs whose logs show every kind of type tag: error output, tools, the result
    const logged = [];
    for (const [title, prompt] of [
      ['对比度：失败的日志', '[[fake:scenario=fail]]'],
      ['对比度：成功的日志', '[[fake:scenario=ok;result=好]]'],
    ]) {
      const todo = await createTodo(title, prompt);
      await server.api('POST', '/xyz/execute', { todo_id: todo.id, message: prompt, executor: null });
      logged.push(title);
    }
    for (const title of logged) {
      const id = (await server.api('GET', '/xyz/todos')).find((x) => x.title === title).id;
      await eventually(async () => ['success', 'failed'].includes((await server.api('GET', `/xyz/execution-records?todo_id=${id}`)).records[0]?.status), {
        what: `the run of ${title}`,
      });
    }
    const runLog = async (page, title) => {
      await page.keyboard.press('Escape');
      await select(page, title);
      await page.getByRole('button', { name: '查看日志' }).first().click();
      await page.getByRole('button', { name: '原始日志' }).click();
      const line = page.locator('.raw-log .log-line').first();
      await line.waitFor();
      // a line under the pointer keeps its tag readable too
      await line.hover();
    };
    const report = [];
    for (const theme of ['light', 'dark']) {
      const page = await open({ theme });
      const screens = {
        dashboard: async () => page.locator('.dashboard .stat-grid').first().waitFor(),
        'todo detail': async () => {
          await select(page, '带很多标签');
          await page.locator('.record, .todo-detail .empty').first().waitFor();
        },
        'new-todo dialog': async () => {
          await page.getByRole('button', { name: '新建', exact: true }).click();
          await page.getByRole('dialog', { name: '新建任务' }).waitFor();
        },
        settings: async () => {
          await page.keyboard.press('Escape');
          await page.getByRole('button', { name: '配置管理' }).click();
          await page.getByRole('heading', { name: '配置管理' }).waitFor();
          await page.locator('.settings-form, .card').first().waitFor();
        },
        board: async () => {
          await page.getByRole('button', { name: '看板', exact: true }).click();
          await page.locator('.board .result-grid, .board .empty').first().waitFor();
        },
        'failed run log': () => runLog(page, logged[0]),
        'run log': () => runLog(page, logged[1]),
        // the open conversation's box scrolls: it is reached by the keyboard
        conversation: async () => {
          await page.getByRole('button', { name: '对话', exact: true }).click();
          await page.locator('.messages').first().waitFor();
        },
      };
      for (const [name, show] of Object.entries(screens)) {
        await show();
        await sleep(300);
        const found = await axeViolations(page);
        report.push({ theme, name, found });
      }
      await page.locator('.todo-row', { hasText: '带很多标签' }).first().scrollIntoViewIfNeeded();
      await select(page, '带很多标签');
      await shot(page, `chips-${theme}`);
      await page.context().close();

      // a narrow window: the list alone, then a todo; each has its main landmark
      const narrow = await open({ theme, width: 390, height: 844 });
      for (const [name, show] of Object.entries({
        'narrow list': async () => narrow.locator('.todo-row').first().waitFor(),
        'narrow todo': async () => {
          await narrow.locator('.todo-row', { hasText: '带很多标签' }).first().click();
          await narrow.locator('.todo-detail-title').waitFor();
        },
      })) {
        await show();
        await sleep(300);
        const mains = await narrow.locator('main').count();
        report.push({
          theme,
          name,
          found: [...(await axeViolations(narrow)), ...(mains === 1 ? [] : [{ id: 'main landmark', nodes: 1, first: `${mains} main elements` }])],
        });
      }
      await narrow.context().close();

      // 1280×800 with more tags than the chips' box shows: no row of chips is cut, and each
      // chip is in view or reached by scrolling the box
      const extra = [];
      for (let i = 0; i < 24; i++) extra.push(await server.api('POST', '/xyz/tags', { name: `多${i}`, color: colors[i % colors.length] }));
      const wide = await open({ theme, width: 1280, height: 800 });
      const rows = await wide.locator('.tag-filter').evaluate((box) => {
        const b = box.getBoundingClientRect();
        const cut = [...box.querySelectorAll('.chip')].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.top < b.bottom && r.bottom > b.bottom;
        }).length;
        return {
          cut,
          scrolls: box.scrollHeight <= box.clientHeight || getComputedStyle(box).overflowY === 'auto',
          chips: box.querySelectorAll('.chip').length,
        };
      });
      report.push({
        theme,
        name: 'tag chips at 1280×800',
        found: rows.cut || !rows.scrolls ? [{ id: 'chips cut', nodes: rows.cut, first: JSON.stringify(rows) }] : [],
      });
      await shot(wide, `chips-many-${theme}`);
      await wide.context().close();
      for (const tag of extra) await server.api('DELETE', `/xyz/tags/${tag.id}`);
    }
    const bad = report.filter((x) => x.found.length);
    r.note(`axe-core: ${report.map((x) => `${x.theme} ${x.name} ${x.found.reduce((n, v) => n + v.nodes, 0)}`).join(', ')} serious/critical nodes`);
    assert(bad.length === 0, bad.map((x) => `${x.theme} ${x.name}: ${x.found.map((v) => `${v.id} ×${v.nodes} (${v.first})`).join('; ')}`).join('\n'));
  });

  r.test('dashboard: 自定义 asks for the whole hours from the start of its date until now, and says so; a refused date shows no figures', async () => {
    const page = await open();
    await page.locator('.dashboard .stat-grid').first().waitFor();
    await page.getByRole('button', { name: '自定义' }).click();
    const day = (n) => {
      const d = new Date(Date.now() - n * 86400000);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    };
    assert((await page.getByLabel('结束日期').count()) === 0, 'an end date is offered');
    const asked = [];
    page.on('request', (q) => q.url().includes('/xyz/dashboard-stats') && asked.push(Number(new URL(q.url()).searchParams.get('hours'))));
    const start = day(5);
    await page.getByLabel('开始日期').fill(start);
    // the whole hours back to local midnight five days ago, never an hour of the day before (a
    // test crossing an hour may see one more)
    const midnight = new Date(`${start}T00:00:00`).getTime();
    const want = Math.floor((Date.now() - midnight) / 3600000);
    await eventually(() => asked.length && asked.at(-1) >= want && asked.at(-1) <= want + 1, { what: `hours=${want} (asked ${asked})`, timeout: 20000 });
    assert(Date.now() - asked.at(-1) * 3600000 >= midnight, `hours=${asked.at(-1)} reach into the day before ${start}`);
    assert(asked.at(-1) >= 5 * 24, `hours=${asked.at(-1)} do not reach back to ${start}`);
    const label = page.getByTestId('range-text');
    await label.getByText(`${start} 至今`).waitFor();
    assert((await label.textContent()).includes(`按整小时计，共 ${asked.at(-1)} 小时`), `label ${await label.textContent()}`);
    // a start after today is refused, not sent, and the figures of the range before go away
    const before = asked.length;
    await page.getByLabel('开始日期').fill(day(-2));
    await page.getByText('开始日期不能晚于今天').waitFor();
    await sleep(300);
    assert(asked.length === before, `a future start was sent: ${asked.slice(before)}`);
    assert((await page.locator('.dashboard .stat-grid').count()) === 0, 'the figures of the range before stay under the error');
    await page.context().close();
  });

  r.test('a skip link leads to the main content; the tag chips stay inside the list panel; the board shows no counts without its cards', async () => {
    const have = (await server.api('GET', '/xyz/tags')).map((t) => t.name);
    for (let i = 0; i < 12; i++) if (!have.includes(`筛选标签${i}`)) await server.api('POST', '/xyz/tags', { name: `筛选标签${i}`, color: '#1c7ed6' });
    const page = await open();
    await page.keyboard.press('Tab');
    assert((await page.evaluate(() => document.activeElement?.textContent?.trim())) === '跳到主要内容', 'the first Tab does not reach a skip link');
    await page.keyboard.press('Enter');
    await eventually(() => page.evaluate(() => document.activeElement?.id === 'main'), { what: 'focus in the main content' });

    const panel = await page.locator('.list-panel').boundingBox();
    const rights = await page.locator('.tag-filter .chip').evaluateAll((chips) => chips.map((c) => c.getBoundingClientRect().right));
    const cut = rights.filter((right) => right > panel.x + panel.width);
    assert(cut.length === 0, `${cut.length} of ${rights.length} tag chips run past the panel's edge`);

    await page.route('**/xyz/todos/recent-completed*', (route) => route.abort('connectionrefused'));
    await page.getByRole('button', { name: '看板', exact: true }).click();
    await page.locator('.board').getByText('无法连接服务器').waitFor();
    assert(
      (await page
        .locator('.board .page-head')
        .getByText(/^(成功|失败) \d+$/)
        .count()) === 0,
      'counts shown above the error',
    );
    await page.context().close();
  });

  r.test('results board: a long unbroken title wraps inside its card; the board draws a page of cards at a time', async () => {
    const long = 'x'.repeat(400);
    const done = async (id) =>
      eventually(async () => ['success', 'failed'].includes((await server.api('GET', `/xyz/execution-records?todo_id=${id}`)).records[0]?.status), {
        what: 'run finished',
        timeout: 30000,
      });
    // enough finished runs for more than one page of cards, the long title's the latest
    const have = (await server.api('GET', '/xyz/todos/recent-completed?hours=24')).length;
    const extra = [];
    for (let i = have; i < 60; i++) extra.push(await createTodo(`卡片 ${i}`, '[[fake:scenario=ok;result=好]]'));
    for (let i = 0; i < extra.length; i += 10) {
      const batch = extra.slice(i, i + 10);
      await Promise.all(batch.map((x) => server.api('POST', '/xyz/execute', { todo_id: x.id, message: x.prompt, executor: null })));
      await Promise.all(batch.map((x) => done(x.id)));
    }
    const t = await createTodo(long, '[[fake:scenario=ok;result=结论]]');
    await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
    await done(t.id);
    const page = await open({ width: 1280, height: 800 });
    await page.getByRole('button', { name: '看板', exact: true }).click();
    const card = page.locator('.result-card', { hasText: long.slice(0, 50) }).first();
    await card.waitFor();
    const cardBox = await card.boundingBox();
    const titleBox = await card.locator('.result-title').boundingBox();
    assert(cardBox.x + cardBox.width <= 1280, `card runs to x=${cardBox.x + cardBox.width}`);
    assert(titleBox.x + titleBox.width <= cardBox.x + cardBox.width + 1, `title runs out of its card to x=${titleBox.x + titleBox.width}`);
    assert((await card.locator('.result-title').getAttribute('dir')) === 'auto', 'title without dir="auto"');
    await shot(page, 'board-long-title');
    const total = (await server.api('GET', '/xyz/todos/recent-completed?hours=24')).length;
    const drawn = await page.locator('.result-card').count();
    assert(total > 48 && drawn <= 48, `${drawn} of ${total} cards drawn at first`);
    // the rest come as the end of the board is reached
    await page.locator('.board-more').scrollIntoViewIfNeeded();
    await eventually(async () => (await page.locator('.result-card').count()) > drawn, { what: 'more cards', timeout: 20000 });
    await page.context().close();
  });

  r.test('labels and focus: 从模板创建… and creating move the focus on; views say which is current; log tags in Chinese; labelled fields', async () => {
    if ((await server.api('GET', '/xyz/tags')).length === 0) await server.api('POST', '/xyz/tags', { name: '标签一', color: '#1c7ed6' });
    const page = await open();
    // views: aria-current on the one shown
    await page.getByRole('button', { name: '看板', exact: true }).click();
    await page.getByRole('heading', { name: '结果看板' }).waitFor();
    const current = async () => page.locator('.nav-btn[aria-current=page]').getAttribute('title');
    assert((await current()) === '结果看板', `current view ${await current()}`);
    await page.getByRole('button', { name: '仪表盘', exact: true }).click();
    await eventually(async () => (await current()) === '仪表盘', { what: 'dashboard current' });
    // chart legends name their lines, never "--"
    await page.locator('.dashboard .stat-grid').first().waitFor();
    const legends = await page.locator('.u-legend').allTextContents();
    assert(
      legends.every((l) => !l.includes('--')),
      `legend ${legends}`,
    );

    // the template picker takes the focus, the picked template gives it to the title, and the
    // created todo's 执行 has it once the dialog is gone
    await page.getByRole('button', { name: '新建', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '新建任务' });
    await dialog.waitFor();
    // a toast over a dialog leaves its footer free
    await dialog.getByRole('button', { name: '创建', exact: true }).click();
    const toastBox = await page.locator('.toast', { hasText: '请输入 Todo 标题' }).boundingBox();
    const foot = await dialog.locator('.modal-foot').boundingBox();
    const overlap =
      toastBox.x < foot.x + foot.width && foot.x < toastBox.x + toastBox.width && toastBox.y < foot.y + foot.height && foot.y < toastBox.y + toastBox.height;
    assert(!overlap, 'the toast covers the dialog footer');
    await page.getByRole('button', { name: '从模板创建…' }).click();
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === '搜索模板'), {
      what: 'focus in the template search',
    });
    await page.locator('.template-item').first().click();
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('name') === 'title'), { what: 'focus on the title' });
    await page.locator('input[name=title]').fill('聚焦的新任务');
    await page.locator('input[name=prompt], textarea[name=prompt]').fill('[[fake:scenario=ok;result=好]]');
    await dialog.getByRole('button', { name: '创建', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await eventually(
      () =>
        page.evaluate(() => {
          const a = document.activeElement;
          return a?.textContent?.trim() === '执行' && a.closest('.todo-detail')?.querySelector('.todo-detail-title')?.textContent?.trim() === '聚焦的新任务';
        }),
      { what: "focus on the new todo's 执行" },
    );
    assert((await page.locator('.todo-detail-title').getAttribute('dir')) === 'auto', 'detail title without dir="auto"');

    // the run's log: type tags in Chinese, the session line in words
    await page.keyboard.press('Enter');
    await page.locator('.record .status-success').first().waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: '查看日志' }).first().click();
    await page.getByRole('button', { name: '原始日志' }).click();
    await page.locator('.raw-log .log-line').first().waitFor();
    const tags = await page.locator('.raw-log .log-type').allTextContents();
    assert(tags.length > 0 && tags.every((x) => !/^[a-z_]+$/.test(x)), `log type tags ${tags}`);
    const text = await page.locator('.todo-detail').textContent();
    assert(!text.includes('Session init'), 'a "Session init" line is shown');

    // labelled fields: the schedule's cron field, the tag table's header
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('dialog', { name: '任务设置' }).getByLabel('Cron（秒 分 时 日 月 周）').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '配置管理' }).click();
    await page.getByRole('tab', { name: '标签管理' }).click();
    await page.locator('table th').first().waitFor();
    const heads = await page.locator('table th').allTextContents();
    assert(heads.length > 0 && heads.every((h) => h.trim() !== ''), `empty header cell among ${JSON.stringify(heads)}`);
    await page.context().close();
  });

  r.test('texts: the schedule icon is drawn, a taken tag name is said so, toasts leave the title free, no coloured zeros', async () => {
    const t = await createTodo('定时的任务');
    // a schedule that does not fire while the test looks (a run would make its figures non-zero)
    await server.api('PUT', `/xyz/todos/${t.id}/scheduler`, { scheduler_enabled: true, scheduler_config: '0 0 0 1 1 *' });
    const page = await open();
    const row = page.locator('.todo-row', { hasText: '定时的任务' });
    await row.locator('svg.icon').waitFor();
    assert(!(await page.locator('body').textContent()).includes('⏱'), 'an emoji clock is shown');
    await select(page, '定时的任务');
    await page.locator('.todo-detail .page-head svg.icon').waitFor();
    // a todo that never ran: its zero successes and failures are not coloured
    await page.locator('.summary-row').waitFor();
    const summary = await page.locator('.summary-row .stat-value.ok, .summary-row .stat-value.bad').allTextContents();
    assert(
      summary.length === 0,
      `coloured figures in the summary of a todo that never ran: ${summary} (runs: ${(await server.api('GET', `/xyz/execution-records?todo_id=${t.id}`)).total})`,
    );

    await page.getByRole('button', { name: '配置管理' }).click();
    await page.getByRole('tab', { name: '标签管理' }).click();
    const existing = (await server.api('GET', '/xyz/tags'))[0].name;
    await page.locator('input[name=tag-name]').fill(existing);
    await page.locator('.card', { hasText: '新建标签' }).getByRole('button', { name: '创建' }).click();
    const toastBox = page.locator('.toast', { hasText: `标签“${existing}”已存在` });
    await toastBox.waitFor();
    const title = await page.getByRole('heading', { name: '配置管理' }).boundingBox();
    const box = await toastBox.boundingBox();
    const overlap = box.x < title.x + title.width && title.x < box.x + box.width && box.y < title.y + title.height && title.y < box.y + box.height;
    assert(!overlap, 'the toast covers the page title');
    await page.context().close();

    // zeros are figures, not good or bad news
    const home = await open();
    await home.locator('.dashboard .stat-grid').first().waitFor();
    const toned = await home.locator('.stat-value.ok, .stat-value.bad').allTextContents();
    assert(
      toned.every((v) => !/^0(\.0+)?%?$/.test(v.trim())),
      `coloured zeros: ${toned}`,
    );
    await home.getByRole('button', { name: '5小时' }).click();
    await home.waitForTimeout(500);
    const toned5 = await home.locator('.stat-value.ok, .stat-value.bad').allTextContents();
    assert(
      toned5.every((v) => !/^0(\.0+)?%?$/.test(v.trim())),
      `coloured zeros (5 hours): ${toned5}`,
    );
    await home.context().close();
  });

  r.test('running todo: 执行 asks before a second run; elapsed time survives a reload', async () => {
    const t = await createTodo('只跑一个', '[[fake:scenario=sleep;ms=120000]]');
    const run = await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
    const page = await open();
    await select(page, '只跑一个');
    await page.locator('.todo-detail .page-head .status-running').waitFor();
    const before = server.runs().length;
    await page.getByRole('button', { name: '执行', exact: true }).first().click();
    const ask = page.getByRole('dialog', { name: '再次执行' });
    await ask.waitFor();
    await ask.getByRole('button', { name: '取消' }).click();
    await sleep(500);
    assert(server.runs().length === before, 'a second run started');
    await sleep(3200);
    const reloaded = Date.now();
    await page.reload();
    const tab = page.locator('.exec-panel .tab', { hasText: '只跑一个' });
    await tab.waitFor();
    // counted from the run's start, the time shown is 3 s ahead of the time since the reload
    const secs = await eventually(
      async () => {
        const m = (await tab.locator('.mono').textContent()).match(/^(\d+)s$/);
        return m && Number(m[1]) >= Math.floor((Date.now() - reloaded) / 1000) + 3 ? Number(m[1]) : null;
      },
      { what: 'elapsed time counted from the start', timeout: 20000 },
    );
    assert(secs >= 3, `elapsed ${secs}`);
    await server.api('POST', '/xyz/execute/stop', { record_id: run.record_id });
    await page.context().close();
  });
}
