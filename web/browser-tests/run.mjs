// Browser tests of the web UI against the real server. Usage:
//   node browser-tests/run.mjs --zub build/zub --fake-agent build/fakes/fake_agent --screens build/ui-screens
// --part goals runs only the tests that print a speed goal's figure (give them the optimised zub),
// --part rest the others; --only "a|b" the tests whose names hold one of the parts.
// Prints one line per test, measurements as "# ..." lines, and last "N passed, N failed".
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { FakePlatform, Runner, Server, assert, eventually, groupAlive, launchBrowser, openPage, sleep } from './harness.mjs';
import { addSettingsTests } from './settings.mjs';
import { addUxTests } from './ux.mjs';
import { addRunTests } from './runs.mjs';
import { addArrivalTests } from './arrivals.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const zub = path.resolve(args.zub ?? path.join(root, 'build/zub'));
const fakeAgent = path.resolve(args['fake-agent'] ?? path.join(root, 'build/fakes/fake_agent'));
const fakePlatformBin = path.resolve(args['fake-platform'] ?? path.join(path.dirname(fakeAgent), 'fake_open_platform'));
const screens = path.resolve(args.screens ?? path.join(root, 'build/ui-screens'));
const dist = path.resolve(args.dist ?? path.join(root, 'web/dist'));
fs.mkdirSync(screens, { recursive: true });

const XSS = '<img src=x onerror="window.__xss=1">';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = new Server({ zub, fakeAgent });
// The chat platform's endpoints all lead to the fake open platform (bot registration).
const platform = new FakePlatform(fakePlatformBin);
let browser;
let page; // the page of the current test, for failure screenshots
const r = new Runner(args.only, args.part);

async function shot(p, name) {
  await p.screenshot({ path: path.join(screens, `${name}.png`) });
}

async function selectTodo(p, title) {
  await p.locator('.todo-row', { hasText: title }).first().click();
  await p.locator('.todo-detail-title', { hasText: title }).waitFor();
}

async function createTodoApi(title, prompt = '') {
  return server.api('POST', '/xyz/todos', { title, prompt, tag_ids: [] });
}

async function finishedRecords(todoId) {
  const page1 = await server.api('GET', `/xyz/execution-records?todo_id=${todoId}`);
  return page1.records;
}

r.test('boot: dashboard, todo count, no page errors, nothing leaves 127.0.0.1', async () => {
  const tag = await server.api('POST', '/xyz/tags', { name: '后端', color: '#1c7ed6' });
  const t = await server.api('POST', '/xyz/todos', { title: '整理依赖升级', prompt: '检查 package.json', tag_ids: [tag.id] });
  await server.api('POST', '/xyz/tags', { name: '文档', color: '#2f9e44' });
  await createTodoApi('写发布说明', '');
  page = await openPage(browser, server);
  await page.getByRole('heading', { name: '仪表盘' }).waitFor();
  await page.locator('.stat-grid').first().waitFor();
  const count = await page.getByTestId('todo-count').textContent();
  assert(count === '2', `todo count ${count}`);
  await page.getByRole('button', { name: '全部' }).waitFor();
  await page.locator('.chip', { hasText: '后端' }).click();
  await eventually(async () => (await page.getByTestId('todo-count').textContent()) === '1', { what: 'tag filter' });
  assert((await page.locator('.todo-row').count()) === 1 && (await page.locator('.todo-row').first().textContent()).includes(t.title), 'filtered list');
  await page.getByRole('button', { name: '全部' }).click();
  await sleep(300);
  assert(page.errors.length === 0, `page errors: ${page.errors}`);
  assert(page.offsite.length === 0, `requests off 127.0.0.1: ${page.offsite}`);
  assert(page.badAssets.length === 0, `assets not 200: ${page.badAssets}`);
  assert(
    page.requests.some((u) => u.includes('/assets/index-')),
    'the script came from /assets/',
  );
  await shot(page, 'dashboard-light');
  await page.context().close();
});

// The time is reported against its goal; the goal itself is not held by a timed test (the suite
// runs beside the rest of ctest, and the figure follows the machine's load).
r.goal('first screen: time to the drawn list reported (median of 5)', async () => {
  page = await openPage(browser, server);
  const times = [];
  for (let i = 0; i < 5; i++) {
    await page.reload();
    const t = await eventually(() => page.evaluate(() => performance.getEntriesByName('zub:first-screen')[0]?.startTime), { what: 'first-screen mark' });
    times.push(t);
  }
  r.note(
    `first screen: median ${median(times).toFixed(0)} ms of ${times.map((t) => t.toFixed(0)).join(', ')} (goal 300 ms, load ${os.loadavg()[0].toFixed(1)})`,
  );
  await page.context().close();
});

r.test('create: empty title refused, template fills the fields, new todo first', async () => {
  page = await openPage(browser, server);
  await page.getByRole('button', { name: '新建', exact: true }).click();
  await page.getByRole('button', { name: '创建', exact: true }).click();
  await page.locator('.field-error', { hasText: '请输入 Todo 标题' }).waitFor();
  await page.getByRole('button', { name: '从模板创建…' }).click();
  await page.locator('.template-item').first().waitFor();
  await shot(page, 'create-template-picker');
  const tplTitle = (await page.locator('.template-item .template-title').first().textContent()).trim();
  await page.locator('.template-item').first().click();
  await page.getByText('已应用模板').waitFor();
  assert((await page.locator('input[name=title]').inputValue()) === tplTitle, 'template title applied');
  await page.locator('input[name=title]').fill('新建的任务');
  await page.getByRole('button', { name: '创建', exact: true }).click();
  await page.getByText('Todo 创建成功').waitFor();
  // The list is read again after the toast; under load that may take a moment.
  let first;
  await eventually(async () => (first = await page.locator('.todo-row .todo-title').first().textContent()) === '新建的任务', {
    timeout: 5000,
    what: 'the new todo first',
  }).catch(() => {});
  assert(first === '新建的任务', `first row ${first}`);
  await page.locator('.todo-detail-title', { hasText: '新建的任务' }).waitFor();
  assert(page.errors.length === 0, `page errors: ${page.errors}`);
  await page.context().close();
});

r.test('execute: live entries in a tab, completed, tab gone within 5 s', async () => {
  const gate = server.gate('execute');
  await createTodoApi('执行演示', `[[fake:scenario=long;lines=40;pause=60;${gate.until}]] 跑一下`);
  page = await openPage(browser, server);
  await selectTodo(page, '执行演示');
  await page.getByRole('button', { name: '执行', exact: true }).first().click();
  await page.getByText('任务已开始执行').waitFor();
  await page.locator('.exec-panel .tab', { hasText: '执行演示' }).waitFor();
  await eventually(async () => (await page.locator('.exec-panel .log-line').count()) > 3, { what: 'live log lines' });
  // the view follows the log's end: once the lines overflow it, the last one is in view
  await eventually(
    () =>
      page.evaluate(() => {
        const view = document.querySelector('.exec-panel .log-scroll')?.getBoundingClientRect();
        const lines = [...document.querySelectorAll('.exec-panel .log-line')].map((l) => l.getBoundingClientRect());
        if (!view || lines.length === 0 || lines.at(-1).bottom - lines[0].top <= view.height + 22) return false;
        const last = lines.reduce((a, b) => (b.top > a.top ? b : a));
        return last.bottom <= view.bottom + 1 && last.bottom > view.bottom - 23;
      }),
    { what: 'the log view at its end' },
  );
  await shot(page, 'execution-panel');
  gate.open();
  await page.locator('.todo-detail .status-completed').first().waitFor({ timeout: 20000 });
  const finishedAt = Date.now();
  await page.locator('.exec-panel').waitFor({ state: 'detached', timeout: 8000 });
  assert(Date.now() - finishedAt <= 5500, 'tab left within 5 s');
  await page.locator('.record .status-success').first().waitFor();
  await shot(page, 'todo-detail');
  await page.getByRole('button', { name: '查看日志' }).first().click();
  await page.locator('.conversation .msg').first().waitFor();
  await shot(page, 'conversation');
  assert(page.errors.length === 0, `page errors: ${page.errors}`);
  await page.context().close();
});

r.test('export: the file name and its YAML', async () => {
  page = await openPage(browser, server);
  await selectTodo(page, '执行演示');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '导出' }).first().click()]);
  const name = download.suggestedFilename();
  assert(/^exec-\d+-\d+\.yaml$/.test(name), `file name ${name}`);
  const text = fs.readFileSync(await download.path(), 'utf8');
  for (const want of ["任务: '执行演示'", "执行器: 'Claude Code'", "状态: '成功'", '导出时间: ', 'messages:', "role: 'result'"]) {
    assert(text.includes(want), `export lacks ${want}:\n${text.slice(0, 400)}`);
  }
  await page.getByText('导出成功').waitFor();
  await page.context().close();
});

let sleeper; // a todo whose run sleeps, for reload and stop
r.test('reload mid-run: the Sync snapshot restores the tab with its stored logs', async () => {
  sleeper = await createTodoApi('长时间运行', '[[fake:scenario=sleep;ms=120000]]');
  page = await openPage(browser, server);
  const run = await server.api('POST', '/xyz/execute', { todo_id: sleeper.id, message: sleeper.prompt, executor: null });
  await page.locator('.exec-panel .tab', { hasText: '长时间运行' }).waitFor();
  // the entries reach the record with the next batch write (at most 3 s)
  await eventually(async () => (await server.api('GET', `/xyz/execution-records/${run.record_id}`)).logs.includes('sleeping'), { what: 'stored logs' });
  await page.reload();
  await page.locator('.exec-panel .tab', { hasText: '长时间运行' }).waitFor();
  await page.locator('.exec-panel .log-line', { hasText: 'sleeping' }).waitFor();
  await page.context().close();
});

r.test('stop: "已停止执行", the agent group is gone, todo cancelled and record failed', async () => {
  page = await openPage(browser, server);
  await page.locator('.exec-panel .tab', { hasText: '长时间运行' }).waitFor();
  const pgid = server.runs().at(-1).pgid;
  assert(groupAlive(pgid), 'agent running before stop');
  await page.locator('.exec-panel').getByRole('button', { name: '停止' }).click();
  await page.getByText('已停止执行').waitFor();
  await eventually(() => !groupAlive(pgid), { what: 'agent group gone' });
  // the row says what the server holds (cancelled), without a reload
  const row = page.locator('.todo-row', { hasText: '长时间运行' }).locator('.status');
  await eventually(async () => (await row.textContent()) === '已取消', { what: 'the row to say 已取消', timeout: 8000 });
  await page.locator('.exec-panel').waitFor({ state: 'detached', timeout: 10000 });
  await page.reload();
  await selectTodo(page, '长时间运行');
  await page.locator('.todo-detail .page-head .status-cancelled').waitFor();
  const recs = await finishedRecords(sleeper.id);
  assert(recs[0].status === 'failed', `record ${recs[0].status}`);
  await page.locator('.record .status-failed').first().waitFor();
  await page.context().close();
});

r.goal('server restart: a new event stream within about 3 s, the finished task vanishes', async () => {
  const t = await createTodoApi('重启前运行', '[[fake:scenario=sleep;ms=120000]]');
  page = await openPage(browser, server);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(Date.now()));
  await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
  await page.locator('.exec-panel .tab', { hasText: '重启前运行' }).waitFor();
  await server.stop();
  server.killAgents();
  const stoppedAt = Date.now();
  await server.start();
  await eventually(() => sockets.length > 0, { what: 'a new WebSocket', timeout: 15000 });
  const reconnect = sockets[0] - stoppedAt;
  r.note(`reconnected ${reconnect} ms after the server stopped (restart included)`);
  await page.locator('.exec-panel').waitFor({ state: 'detached', timeout: 10000 });
  assert(reconnect < 8000, `reconnect took ${reconnect} ms`);
  await page.context().close();
});

r.test('700 px: one panel and the floating button', async () => {
  page = await openPage(browser, server, { width: 700, height: 900 });
  assert(await page.locator('.list-panel').isVisible(), 'list shown');
  assert((await page.locator('main.detail').count()) === 0, 'detail hidden');
  await page.locator('.fab').waitFor();
  await shot(page, 'narrow-700-list');
  await page.locator('.todo-row').first().click();
  await page.locator('.todo-detail').waitFor();
  await page.locator('.record, .todo-detail .empty').first().waitFor();
  assert((await page.locator('.list-panel').count()) === 0, 'list hidden with the detail shown');
  await shot(page, 'narrow-700-detail');
  await page.locator('.fab').click();
  await page.getByRole('dialog', { name: '新建任务' }).waitFor();
  await page.context().close();
});

r.test('requests: "7天" asks for hours=168; the board shows "暂无结论"', async () => {
  const t = await createTodoApi('没有结论的任务', '[[fake:scenario=ok;result=]]');
  await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
  await eventually(async () => (await finishedRecords(t.id))[0]?.status === 'success', { what: 'run finished' });
  page = await openPage(browser, server);
  // the dashboard's first load (30 days) is drawn before the range changes, so its request is not
  // the one caught below
  await page.locator('.stat-grid').first().waitFor();
  const [req] = await Promise.all([page.waitForRequest((q) => q.url().includes('/xyz/dashboard-stats')), page.getByRole('button', { name: '7天' }).click()]);
  assert(new URL(req.url()).searchParams.get('hours') === '168', req.url());
  await page.getByRole('button', { name: '看板', exact: true }).click();
  await page.getByRole('heading', { name: '结果看板' }).waitFor();
  await page.locator('.result-card', { hasText: '没有结论的任务' }).getByText('暂无结论').waitFor();
  await shot(page, 'results-board');
  await page.getByRole('button', { name: '配置管理' }).click();
  await page.getByRole('heading', { name: '配置管理' }).waitFor();
  await page.context().close();
});

r.test('outside text: a title and an agent line holding markup stay text', async () => {
  const t = await createTodoApi(XSS, `[[fake:scenario=ok;result=${XSS}]]`);
  await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
  await eventually(async () => (await finishedRecords(t.id))[0]?.status === 'success', { what: 'run finished' });
  page = await openPage(browser, server);
  await selectTodo(page, XSS);
  await page.getByRole('button', { name: '查看日志' }).first().click();
  await page.locator('.conversation').getByText(XSS).first().waitFor();
  await page.getByRole('button', { name: '看板', exact: true }).click();
  await page.locator('.result-card', { hasText: XSS }).first().waitFor();
  await sleep(300);
  assert((await page.evaluate(() => window.__xss)) === undefined, 'markup ran');
  assert((await page.locator('img[src=x]').count()) === 0, 'an img element was made');
  await page.context().close();
});

r.test('dark theme screens', async () => {
  page = await openPage(browser, server, { theme: 'dark' });
  await page.locator('.stat-grid').first().waitFor();
  await sleep(500);
  await shot(page, 'dashboard-dark');
  await selectTodo(page, '执行演示');
  await page.locator('.record').first().waitFor();
  await shot(page, 'todo-detail-dark');
  await page.context().close();
});

addSettingsTests({ r, server, platform, browser: () => browser, setPage: (p) => (page = p), shot });
addUxTests({ r, server, browser: () => browser, setPage: (p) => (page = p), shot });
addRunTests({ r, server, browser: () => browser, setPage: (p) => (page = p), shot });
addArrivalTests({ r, server, browser: () => browser, setPage: (p) => (page = p) });

r.goal('10,000 log entries stream: clicks answered while it streams (latency reported)', async () => {
  const t = await createTodoApi('一万条日志', '[[fake:scenario=long;lines=10000;pause=1]]');
  await createTodoApi('另一个任务');
  page = await openPage(browser, server);
  await page.evaluate(() => {
    window.__events = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__events.push({ name: e.name, duration: e.duration });
    }).observe({ type: 'event', buffered: true, durationThreshold: 16 });
  });
  await server.api('POST', '/xyz/execute', { todo_id: t.id, message: t.prompt, executor: null });
  await page.locator('.exec-panel .tab', { hasText: '一万条日志' }).waitFor();
  await eventually(async () => (await page.locator('.exec-panel .log-line').count()) > 10, { what: 'streaming' });
  // Clicks on todo rows (each selects a todo and draws its detail) while the entries stream.
  const roundTrips = [];
  let clicks = 0;
  while (clicks < 20) {
    const running = await page.locator('.exec-panel .tab .dot-running').count();
    if (!running && roundTrips.length >= 5) break;
    // in-page: from the click to the next frame after its handler
    const rt = await page.evaluate(
      (k) =>
        new Promise((resolve) => {
          const rows = document.querySelectorAll('.todo-row');
          const t0 = performance.now();
          rows[k % rows.length].click();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        }),
      clicks,
    );
    roundTrips.push(rt);
    // and a real pointer click, timed by the browser's Event Timing
    await page
      .locator('.todo-row')
      .nth((clicks + 1) % (await page.locator('.todo-row').count()))
      .click();
    clicks += 2;
    await sleep(250);
  }
  const entries = await page.evaluate(() => window.__events.filter((e) => ['click', 'pointerdown', 'pointerup'].includes(e.name)));
  const eventMax = entries.length ? Math.max(...entries.map((e) => e.duration)) : 0;
  const shown = await page
    .locator('.exec-panel .muted.small', { hasText: '条日志' })
    .first()
    .textContent()
    .catch(() => '');
  r.note(
    `click while streaming: ${clicks} clicks, click-to-frame median ${median(roundTrips).toFixed(0)} ms, max ${Math.max(...roundTrips).toFixed(0)} ms; ` +
      `Event Timing max ${entries.length ? `${eventMax.toFixed(0)} ms` : 'under 16 ms'} (${shown})`,
  );
  await page.locator('.todo-detail, .dashboard').first().waitFor();
  await eventually(async () => (await finishedRecords(t.id))[0]?.status === 'success', { what: 'long run finished', timeout: 120000 });
  // Reported against the 100 ms goal, not a pass condition (timings depend on the machine's load).
  assert(roundTrips.length >= 5, 'clicks were answered');
  await page.context().close();
});

r.goal('a list of 1,000 todos renders only what is in view', async () => {
  for (let i = 0; i < 1000; i += 50) {
    await Promise.all(Array.from({ length: 50 }, (_, k) => createTodoApi(`批量任务 ${i + k}`)));
  }
  page = await openPage(browser, server);
  const rows = await page.locator('.todo-row').count();
  assert(rows < 60, `rendered ${rows} rows`);
  const t0 = Date.now();
  for (let y = 0; y < 20; y++) await page.mouse.wheel(0, 2000).then(() => page.mouse.move(100, 400));
  await page.locator('.list-panel .vlist').hover();
  for (let y = 0; y < 20; y++) await page.mouse.wheel(0, 3000);
  await sleep(200);
  r.note(`1,000 todos: ${rows} rows in the DOM, 40 wheel scrolls in ${Date.now() - t0} ms`);
  assert(page.errors.length === 0, `page errors: ${page.errors}`);
  await page.context().close();
});

function bundleSizes() {
  const dir = path.join(dist, 'assets');
  let js = 0;
  let first = 0;
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  for (const f of fs.readdirSync(dir)) {
    if (!f.endsWith('.js')) continue;
    const gz = gzipSync(fs.readFileSync(path.join(dir, f))).length;
    js += gz;
    if (html.includes(f)) first += gz;
  }
  const settingsOnFirst = /SettingsPage-|lean-qr-/.test(html);
  return { js, first, settingsOnFirst };
}

try {
  const sizes = bundleSizes();
  r.note(`JavaScript gzipped: ${(sizes.js / 1024).toFixed(1)} KB in all, ${(sizes.first / 1024).toFixed(1)} KB on the first screen`);
  await platform.start();
  server.env = { ZUB_FEISHU_ACCOUNTS_URL: platform.base, ZUB_FEISHU_BASE_URL: platform.base, ZUB_LARK_BASE_URL: platform.base };
  await server.start();
  browser = await launchBrowser(args.chromium ?? '/usr/bin/chromium');
  const { passed, failed } = await r.run(async (name) => {
    if (page && !page.isClosed()) {
      await page.screenshot({ path: path.join(screens, `FAILED-${name.replace(/[^\w]+/g, '_').slice(0, 40)}.png`) });
      console.log(`# page errors: ${JSON.stringify(page.errors)}`);
      await page.context().close();
    }
  });
  await browser.close();
  await server.cleanup();
  await platform.stop();
  // The whole UI (the settings chunk, the QR code and the YAML reader included) stays under
  // 120 KB of gzipped JavaScript; the first screen carries none of the settings.
  if (sizes.js > 120 * 1024 || sizes.settingsOnFirst) {
    console.log(sizes.settingsOnFirst ? 'not ok - the settings chunk is on the first screen' : 'not ok - JavaScript over 120 KB gzipped');
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
} catch (e) {
  console.log(`not ok - setup: ${e && e.stack ? e.stack : e}`);
  await browser?.close().catch(() => {});
  await server.cleanup().catch(() => {});
  await platform.stop().catch(() => {});
  console.log('0 passed, 1 failed');
  process.exit(1);
}
