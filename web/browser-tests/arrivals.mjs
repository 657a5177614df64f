// Browser tests of the orders in which what the page knows of a run can arrive: the stream
// connected only after a run's end, the todo list answered late, workers whose scripts fail to
// load, the server killed during the first read, identical lines across reconnections, and
// another run's start and end beside a chatty one. Every run that must still be going waits for
// a gate the test opens.
import os from 'node:os';
import { StreamProxy, assert, eventually, openPage, sleep } from './harness.mjs';

export function addArrivalTests({ r, server, browser, setPage }) {
  const createTodo = (title, prompt = '') => server.api('POST', '/xyz/todos', { title, prompt, tag_ids: [] });
  const execute = (todo) => server.api('POST', '/xyz/execute', { todo_id: todo.id, message: todo.prompt, executor: null });
  const quiet = () =>
    eventually(async () => !(await server.api('GET', '/xyz/todos')).some((t) => t.status === 'running'), { what: 'the runs before to end', timeout: 60000 });
  const serverStatus = async (todo) => (await server.api('GET', `/xyz/todos/${todo.id}`)).status;
  // a page of its own, the first screen not waited for
  const bare = async () => {
    const page = await browser()
      .newContext({ viewport: { width: 1440, height: 900 } })
      .then((c) => c.newPage());
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    setPage(page);
    return page;
  };
  const select = async (page, title) => {
    await page.locator('.todo-row', { hasText: title }).first().click();
    await page.locator('.todo-detail-title', { hasText: title }).waitFor();
  };
  // what the row, the heading and the open todo's first card say
  const shown = (page, title) =>
    page.evaluate((title) => {
      const row = [...document.querySelectorAll('.todo-row')].find((r) => r.querySelector('.todo-title')?.textContent?.trim() === title);
      return {
        row: row?.querySelector('.status')?.textContent?.trim(),
        heading: document.querySelector('.todo-detail .page-head .status')?.textContent?.trim(),
        card: document.querySelector('.todo-detail .record .status')?.textContent?.trim(),
      };
    }, title);
  const endShown = async (page, title, { timeout = 20000 } = {}) =>
    eventually(
      async () => {
        const s = await shown(page, title);
        return s.row === '已完成' && s.heading === '已完成' && s.card === '成功';
      },
      { what: `${title} shown 已完成 in its row, heading and card (shown: ${JSON.stringify(await shown(page, title))})`, timeout },
    );
  const marks = (page, name) => page.evaluate((n) => performance.getEntriesByName(n).length, name);

  r.test("a page whose stream connects only after a run's end, its todo list read while the run went: row, heading and runs list show the end", async () => {
    const gate = server.gate('ended-before-stream');
    const t = await createTodo('连上前已结束', `[[fake:scenario=sleep;ms=0;${gate.until};result=连上前的结论]]`);
    await quiet();
    await execute(t);
    await eventually(async () => (await serverStatus(t)) === 'running', { what: 'the run to start' });
    const proxy = new StreamProxy(server);
    await proxy.start();
    try {
      // the page's stream reaches the server only once the run has ended there: its Finished
      // was published before the page listened, and the Sync names no run
      proxy.holdStreamRequests();
      const page = await openPage(browser(), proxy);
      setPage(page);
      await select(page, t.title);
      await page.locator('.todo-detail .page-head .status-running').waitFor();
      gate.open();
      await eventually(async () => (await serverStatus(t)) === 'completed', { what: 'the run to end on the server' });
      assert(proxy.releaseStreamRequests() >= 1, 'the page never asked for its stream');
      const released = Date.now();
      await endShown(page, t.title);
      r.note(`stream connected after the run's end: shown 已完成 ${Date.now() - released} ms after the stream was let through`);
      await page.context().close();
    } finally {
      proxy.releaseStreamRequests();
      await proxy.stop();
    }
  });

  r.test("the todo list read while a run goes, answered after the page took the run's end from the stream: the row shows the end", async () => {
    const gate = server.gate('list-late');
    const t = await createTodo('列表迟到', `[[fake:scenario=sleep;ms=0;${gate.until};result=迟到的列表]]`);
    await quiet();
    const page = await bare();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let first = true;
    await page.route('**/xyz/todos', async (route) => {
      if (!first) return route.continue();
      first = false;
      // the list as the server holds it now, while the run goes, answered later
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
    });
    const run = await execute(t);
    await page.goto(server.base + '/');
    // the stream's Sync lists the run, then the run ends: the page takes its end from the stream
    await eventually(() => page.evaluate((id) => performance.getEntriesByName('zub:sync').some((m) => m.detail.taskIds.includes(id)), run.task_id), {
      what: 'a Sync that lists the run',
    });
    gate.open();
    await eventually(async () => (await marks(page, 'zub:end-stream')) > 0, { what: "the run's end from the stream" });
    release();
    await page.locator('.todo-row', { hasText: t.title }).waitFor();
    await eventually(async () => (await shown(page, t.title)).row === '已完成', {
      what: `the row to say 已完成 (it says ${(await shown(page, t.title)).row})`,
      timeout: 20000,
    });
    await page.context().close();
  });

  r.test('workers whose scripts fail to load once are made again at their next use: the runs list and the stream work without a reload', async () => {
    const t = await createTodo('脚本失败后', '[[fake:scenario=ok;result=看得见]]');
    await execute(t);
    await eventually(async () => (await serverStatus(t)) === 'completed', { what: 'the run' });
    const page = await bare();
    const asked = { records: 0, stream: 0 };
    await page.route(/\/assets\/(records|stream)\.worker-[^/]*\.js$/, (route) => {
      const which = route.request().url().includes('records.worker') ? 'records' : 'stream';
      return asked[which]++ === 0 ? route.abort('connectionrefused') : route.continue();
    });
    await page.goto(server.base + '/');
    await page.getByText('我的任务').first().waitFor();
    await select(page, t.title);
    await page.locator('.todo-detail .record .status-success').waitFor({ timeout: 20000 });
    const gate = server.gate('after-failed-script');
    const u = await createTodo('脚本失败后再执行', `[[fake:scenario=sleep;ms=0;${gate.until}]]`);
    await execute(u);
    try {
      await page.locator('.exec-panel .tab', { hasText: u.title }).waitFor({ timeout: 20000 });
    } finally {
      gate.open();
    }
    assert(asked.records >= 2 && asked.stream >= 2, `the scripts were asked for ${JSON.stringify(asked)} times`);
    await page.context().close();
  });

  r.test("the server killed while the runs list's first read loads its worker: the records show once it is back, without a reload", async () => {
    const t = await createTodo('首读时重启', '[[fake:scenario=ok;result=重启后看得见]]');
    await execute(t);
    await eventually(async () => (await serverStatus(t)) === 'completed', { what: 'the run' });
    const page = await bare();
    let loading;
    const scriptAsked = new Promise((resolve) => (loading = resolve));
    let letGo;
    const gone = new Promise((resolve) => (letGo = resolve));
    await page.route(/\/assets\/records\.worker-[^/]*\.js$/, async (route) => {
      loading();
      await gone;
      await route.continue().catch(() => {});
    });
    await page.goto(server.base + '/');
    await page.getByText('我的任务').first().waitFor();
    await page.locator('.todo-row', { hasText: t.title }).first().click();
    await scriptAsked;
    await server.stop();
    // the script's request reaches a server that is not there
    letGo();
    await page.locator('.conn-bar').waitFor({ timeout: 20000 });
    await server.start();
    await page.locator('.todo-detail .record .status-success').waitFor({ timeout: 30000 });
    await page.context().close();
  });

  r.test('identical lines across reconnections: the live log counts each entry once while the run goes', async () => {
    const gate = server.gate('same-lines');
    const t = await createTodo('同样的行', `[[fake:scenario=long;lines=20000;rate=4000;text=同一行;${gate.until};result=同样的结论]]`);
    await quiet();
    const proxy = new StreamProxy(server);
    await proxy.start();
    try {
      const page = await openPage(browser(), proxy);
      setPage(page);
      const run = await execute(t);
      await page.locator('.exec-panel .tab', { hasText: t.title }).waitFor();
      const stored = async () => (await server.api('GET', `/xyz/execution-records/${run.record_id}?log_tail=0`)).log_count;
      const count = async () =>
        Number(
          (
            await page
              .locator('.exec-side .muted.small', { hasText: '条日志' })
              .first()
              .textContent()
              .catch(() => '')
          ).match(/(\d+) 条日志/)?.[1] ?? NaN,
        );
      // the stream cut again and again while the agent prints the same line, several times a
      // millisecond: each new connection's Sync ends with lines that the output after it repeats
      let cuts = 0;
      for (;;) {
        const n = await stored();
        if (n >= 20000) break;
        const before = await marks(page, 'zub:stream-open');
        proxy.cutStreams();
        cuts++;
        await eventually(async () => (await marks(page, 'zub:stream-open')) > before, { what: 'the page to connect again' });
        await sleep(150);
      }
      // every line has been printed; the run waits for the gate
      let last = {};
      await eventually(
        async () => {
          last = { stored: await stored(), shown: await count() };
          return last.stored >= 20000 && last.shown === last.stored;
        },
        { what: `the count shown to be the count stored (${JSON.stringify(last)})`, timeout: 20000 },
      ).catch(async () => assert(false, `after ${cuts} reconnections the panel counts ${last.shown} entries, the record holds ${last.stored}`));
      r.note(`identical lines: ${cuts} reconnections while the run printed; ${last.shown} entries counted, as stored`);
      gate.open();
      await page.locator('.exec-side .status', { hasText: '已完成' }).waitFor({ timeout: 20000 });
      await page.context().close();
    } finally {
      gate.open();
      await proxy.stop();
    }
  });

  r.goal("another run's start and end beside a chatty run (20,000 lines a second): both shown, their times after the server's reported", async () => {
    const chatty = await createTodo('旁边的话痨', '[[fake:scenario=long;lines=100000;rate=20000;result=话痨的结论]]');
    const gate = server.gate('beside-chatty');
    const other = await createTodo('话痨旁边', `[[fake:scenario=sleep;ms=0;${gate.until};result=旁边的结论]]`);
    await quiet();
    const page = await bare();
    await page.goto(server.base + '/');
    await page.getByText('我的任务').first().waitFor();
    // once a frame: when the other run's tab first showed, and first showed it ended
    await page.evaluate((title) => {
      window.__other = {};
      const look = () => {
        const tab = [...document.querySelectorAll('.exec-panel .tab')].find((t) => t.querySelector('.tab-title')?.textContent?.trim() === title);
        if (tab && !window.__other.start) window.__other.start = Date.now();
        if (tab?.querySelector('.dot-completed') && !window.__other.end) window.__other.end = Date.now();
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }, other.title);
    await execute(chatty);
    await page.locator('.exec-panel .tab', { hasText: chatty.title }).waitFor();
    await eventually(async () => (await page.locator('.exec-panel .log-line').count()) > 5, { what: 'the chatty run streaming' });
    const run = await execute(other);
    await eventually(() => page.evaluate(() => window.__other.start), { what: "the other run's start shown", timeout: 20000 });
    gate.open();
    await eventually(() => page.evaluate(() => window.__other.end), { what: "the other run's end shown", timeout: 20000 });
    const record = await server.api('GET', `/xyz/execution-records/${run.record_id}?log_tail=0`);
    const seen = await page.evaluate(() => window.__other);
    const chattyRunning = (await serverStatus(chatty)) === 'running';
    r.note(
      `beside a chatty run (load ${os.loadavg()[0].toFixed(1)}${chattyRunning ? '' : ', the chatty run had ended'}): the other run's start shown ` +
        `${seen.start - Date.parse(record.started_at)} ms, its end ${seen.end - Date.parse(record.finished_at)} ms after the server's (goal 500 ms)`,
    );
    await eventually(async () => (await serverStatus(chatty)) !== 'running', { what: 'the chatty run to end', timeout: 60000 });
    await page.context().close();
  });
}
