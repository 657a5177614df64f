// Browser tests of what the page does with the todo the user picks and with the runs it follows:
// the todo clicked is the todo that runs, and a run's end, however the page learns of it, shows
// everywhere the run is shown.
import os from 'node:os';
import { StreamProxy, assert, eventually, openPage, sleep } from './harness.mjs';

export function addRunTests({ r, server, browser, setPage }) {
  const open = async (opts) => {
    const p = await openPage(browser(), server, opts);
    setPage(p);
    return p;
  };
  const createTodo = (title, prompt = '') => server.api('POST', '/xyz/todos', { title, prompt, tag_ids: [] });

  r.test('the todo clicked is the todo that runs: rows picked in any order, by mouse and by Enter, then 执行', async () => {
    // made first, so they are the list's last rows: each one, run while a row has the keyboard
    // focus, fails and moves to the top, shifting the rows above it (the focused one among them)
    const jumpers = [];
    for (let i = 1; i <= 2; i++) jumpers.push(await createTodo(`插队任务 ${i}`, '[[fake:scenario=fail]]'));
    const todos = [];
    for (let i = 1; i <= 8; i++) todos.push(await createTodo(`选中任务 ${i}`, `[[fake:scenario=ok;result=第 ${i} 个]]`));
    // the second half of the picks with output arriving, so the store changes between them too
    const busyGate = server.gate('picks');
    const busy = await createTodo('选中时的背景输出', `[[fake:scenario=long;lines=4000;pause=2;${busyGate.until}]]`);
    try {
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
          const jumper = { 2: jumpers[0], 4: jumpers[1] }[step];
          if (jumper) {
            // the list is ordered by the last change: the picks run before must have ended, or one
            // ending after the jumper would be the one on top
            await eventually(async () => !(await server.api('GET', '/xyz/todos')).some((t) => t.status === 'running'), {
              what: 'the runs before to end',
              timeout: 10000,
            });
            await server.api('POST', '/xyz/execute', { todo_id: jumper.id, message: jumper.prompt, executor: null });
            await eventually(async () => (await page.locator('.todo-row').first().getAttribute('data-todo-id')) === String(jumper.id), {
              what: `${jumper.title} moved to the top`,
              timeout: 10000,
            });
          }
          await page.keyboard.press('Enter');
        } else {
          await row.click();
        }
        // what the user sees: the row highlighted; then 执行 after a moment
        await eventually(async () => (await page.locator('.todo-row.selected').getAttribute('data-todo-id')) === String(todo.id), {
          what: `row ${todo.title} highlighted`,
          timeout: 20000,
        });
        await sleep(waits[step]);
        const shown = await page.locator('.todo-detail').getAttribute('data-todo-id');
        const heading = (await page.locator('.todo-detail-title').textContent()).trim();
        const before = posted.length;
        await page.locator('.todo-detail .exec-btn').click();
        const again = page.getByRole('dialog', { name: '再次执行' });
        const outcome = await Promise.race([
          eventually(() => posted.length > before, { timeout: 20000, what: 'the execute request' }).then(() => 'posted'),
          again.waitFor({ timeout: 20000 }).then(() => 'asked'),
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
          .waitFor({ timeout: 20000 })
          .catch(() => {});
      }
      assert(wrong.length === 0, `${wrong.length} of ${order.length} picks acted on another todo:\n${wrong.join('\n')}`);
      await page.context().close();
    } finally {
      busyGate.open();
    }
  });

  // What the page shows of a run's end, looked at once a frame: the first frame (by number) in
  // which the execution panel, the todo's row, its heading and its runs list (the todo's one run,
  // `listWord` its record's status) each say it ended; the tabs of the panel when the row first
  // did; and any frame after the heading said it where the runs list showed the run going.
  const watchEnd = (page, title, word, listWord) =>
    page.evaluate(
      ([title, word, listWord]) => {
        const seen = (window.__end = { frames: 0 });
        const look = () => {
          seen.frames++;
          const tab = document.querySelector('.exec-panel .tab.active .tab-title')?.textContent?.trim();
          const panel = tab === title && document.querySelector('.exec-side .status')?.textContent?.trim() === word;
          const row = [...document.querySelectorAll('.todo-row')].find((r) => r.querySelector('.todo-title')?.textContent?.trim() === title);
          const shown = document.querySelector('.todo-detail-title')?.textContent?.trim() === title;
          const heading = shown ? document.querySelector('.todo-detail .page-head .status') : null;
          const card = shown ? document.querySelector('.todo-detail .record') : null;
          const listed = card?.querySelector('.status')?.textContent?.trim();
          if (card && seen.listedFrom === undefined) seen.listedFrom = seen.frames;
          for (const [what, now] of [
            ['panel', panel],
            ['row', row?.querySelector('.status')?.textContent?.trim() === word],
            ['heading', heading?.textContent?.trim() === word],
            ['list', listed === listWord],
          ])
            if (now && seen[what] === undefined) seen[what] = seen.frames;
          // what the runs list showed in the frame the heading first said it ended
          if (seen.heading === seen.frames)
            seen.listAtHeading = listed ?? (shown ? (document.querySelector('.todo-detail .page-body .empty')?.textContent?.trim() ?? 'no card') : 'not shown');
          if (seen.row === seen.frames)
            seen.tabsAtRow = [...document.querySelectorAll('.exec-panel .tab')].map(
              (t) => `${t.classList.contains('active') ? '*' : ''}${t.textContent.trim()}`,
            );
          if (seen.heading !== undefined && listed === '执行中' && seen.listRunning === undefined) seen.listRunning = seen.frames;
          const tabs = [...document.querySelectorAll('.exec-panel .tab-title')].map((t) => t.textContent.trim());
          if (seen.panel !== undefined && seen.left === undefined && !tabs.includes(title)) seen.left = Date.now();
          if (seen.panel !== undefined && seen.shownAt === undefined) seen.shownAt = Date.now();
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      [title, word, listWord],
    );
  // no run of an earlier test goes on: an ended one would hold the panel's place a moment
  const quiet = () =>
    eventually(async () => !(await server.api('GET', '/xyz/todos')).some((t) => t.status === 'running'), { what: 'the runs before to end', timeout: 60000 });
  // how the page learnt of the ends of a todo's runs (the marks the page leaves for these tests)
  const endPaths = (page, todoId) =>
    page.evaluate(
      (id) =>
        performance
          .getEntriesByType('mark')
          .filter((m) => m.name.startsWith('zub:end-') && m.detail?.todoId === id)
          .map((m) => m.name.slice(4)),
      todoId,
    );

  r.test(
    "a run's end, found by the stream, after the stream's worker stopped answering, or by the catch-up after a reconnection, shows in the panel, the row, the heading and the runs list at once",
    async () => {
      const report = [];
      const check = async (page, todo, word, path) => {
        const title = todo.title;
        const seen = await eventually(
          () => page.evaluate(() => (['panel', 'row', 'heading', 'list'].every((what) => window.__end[what] !== undefined) ? window.__end : null)),
          { what: `${title} shown ${word} everywhere`, timeout: 60000 },
        );
        const paths = await endPaths(page, todo.id);
        report.push(
          `${path}: panel frame ${seen.panel}, row ${seen.row}, heading ${seen.heading}, runs list ${seen.list} (listed from ${seen.listedFrom}) [${paths}]`,
        );
        // after a reconnection the run's record is read, and the runs list again too: either may
        // be the first to tell
        const by = path === 'stream' ? ['end-stream'] : ['end-record', 'end-records'];
        assert(
          paths.some((p) => by.includes(p)),
          `${title}: the end came by ${paths}, not by ${path}`,
        );
        assert(
          seen.panel === seen.row && seen.row === seen.heading,
          `${title}: panel, row and heading in frames ${seen.panel}, ${seen.row}, ${seen.heading} (tabs then: ${seen.tabsAtRow})`,
        );
        // the runs list with the others, or, when its page of records came after the end, the
        // end from its first frame
        assert(
          seen.list === seen.heading || (seen.listedFrom > seen.heading && seen.list === seen.listedFrom),
          `${title}: the runs list said it ended in frame ${seen.list} (listed from ${seen.listedFrom}), the heading in ${seen.heading} (the list then: ${seen.listAtHeading})`,
        );
        assert(seen.listRunning === undefined, `${title}: the runs list showed the run going again in frame ${seen.listRunning}`);
        return seen;
      };

      // the stream's Finished event
      const gateA = server.gate('end-by-stream');
      const a = await createTodo('经事件结束', `[[fake:scenario=sleep;ms=0;${gateA.until}]]`);
      await quiet();
      let page = await open();
      await page.locator('.todo-row', { hasText: '经事件结束' }).click();
      await page.locator('.todo-detail-title', { hasText: '经事件结束' }).waitFor();
      await watchEnd(page, '经事件结束', '已完成', '成功');
      await page.locator('.todo-detail .exec-btn').click();
      await page.locator('.exec-panel .tab', { hasText: '经事件结束' }).waitFor();
      gateA.open();
      let seen = await check(page, a, '已完成', 'stream');
      // the finished task leaves the panel (after 5 s as the page has it; the time is a figure,
      // seen from the frames, which come late on a busy machine: the bound ends a tab that stays)
      const left = await eventually(() => page.evaluate(() => window.__end.left ?? null), { what: 'the tab to leave', timeout: 30000 });
      report.push(`finished tab left the panel ${left - seen.shownAt} ms after it showed the end`);
      await page.context().close();

      // the stream's worker stops answering before the run ends: it is replaced, and the new
      // connection's Sync no longer lists the run
      const gateB = server.gate('end-by-new-worker');
      const b = await createTodo('经新线程结束', `[[fake:scenario=sleep;ms=0;${gateB.until}]]`);
      await quiet();
      page = await open();
      await page.locator('.todo-row', { hasText: '经新线程结束' }).click();
      await page.locator('.todo-detail-title', { hasText: '经新线程结束' }).waitFor();
      await watchEnd(page, '经新线程结束', '已完成', '成功');
      await server.api('POST', '/xyz/execute', { todo_id: b.id, message: b.prompt, executor: null });
      await page.locator('.exec-panel .tab', { hasText: '经新线程结束' }).waitFor();
      const stream = page.workers().find((w) => w.url().includes('stream.worker'));
      assert(stream, `no stream worker among ${page.workers().map((w) => w.url())}`);
      // held for good: only its replacement ends it (the evaluation is never answered). Its one
      // request, made before it spins, tells the test that it takes nothing more from its socket.
      let holding;
      const held = new Promise((resolve) => (holding = resolve));
      await page.route('**/xyz/version?held=*', (route) => {
        holding();
        return route.continue();
      });
      void stream
        .evaluate(() => {
          const ask = new XMLHttpRequest();
          ask.open('GET', '/xyz/version?held=1', false);
          ask.send();
          for (;;);
        })
        .catch(() => {});
      await held;
      gateB.open();
      await check(page, b, '已完成', 'worker');
      await page.context().close();

      // the catch-up: the server is away while the run ends, and the next Sync does not hold it
      const c = await createTodo('经重连结束', '[[fake:scenario=sleep;ms=120000]]');
      await quiet();
      page = await open();
      await page.locator('.todo-row', { hasText: '经重连结束' }).click();
      await page.locator('.todo-detail-title', { hasText: '经重连结束' }).waitFor();
      await server.api('POST', '/xyz/execute', { todo_id: c.id, message: c.prompt, executor: null });
      await page.locator('.exec-panel .tab', { hasText: '经重连结束' }).waitFor();
      await watchEnd(page, '经重连结束', '失败', '失败');
      await server.stop();
      server.killAgents();
      // the page shows the server away before it comes back
      await page.locator('.conn-bar').waitFor({ timeout: 20000 });
      await server.start();
      await check(page, c, '失败', 'catch-up');
      r.note(`ends by each path: ${report.join('; ')}`);
      await page.context().close();
    },
  );

  r.test("two runs of one todo at once: each card of 执行记录 shows its own run's status throughout, and its own result once it ended", async () => {
    const [gateA, gateB] = [server.gate('two-runs-a'), server.gate('two-runs-b')];
    const first = `[[fake:scenario=sleep;ms=0;${gateA.until};result=FINAL TXA]]`;
    const second = `[[fake:scenario=sleep;ms=0;${gateB.until};result=FINAL TXB]]`;
    const t = await createTodo('同时跑两次', first);
    await quiet();
    const page = await open();
    await page.locator('.todo-row', { hasText: '同时跑两次' }).click();
    await page.locator('.todo-detail-title', { hasText: '同时跑两次' }).waitFor();
    const a = await server.api('POST', '/xyz/execute', { todo_id: t.id, message: first, executor: null });
    const b = await server.api('POST', '/xyz/execute', { todo_id: t.id, message: second, executor: null });
    // once a frame: what each run's card says (status and result), with the time of each change
    await page.evaluate(
      (ids) => {
        window.__cards = Object.fromEntries(ids.map((id) => [id, []]));
        const look = () => {
          for (const id of ids) {
            const card = document.querySelector(`.todo-detail .record[data-record-id="${id}"]`);
            if (!card) continue;
            const said = `${card.querySelector('.status')?.textContent?.trim()}|${card.querySelector('.record-result')?.textContent?.trim() ?? ''}`;
            const seen = window.__cards[id];
            if (seen.at(-1)?.[1] !== said) seen.push([Date.now(), said]);
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      [a.record_id, b.record_id],
    );
    // both cards shown going; then the first run ends, and the second once the first has
    for (const run of [a, b]) await page.locator(`.todo-detail .record[data-record-id="${run.record_id}"] .status`, { hasText: '执行中' }).waitFor();
    // each run's end on the server: it came after the last look that saw it running
    const runningUntil = {};
    const ended = {};
    const watching = eventually(
      async () => {
        const records = (await server.api('GET', `/xyz/execution-records?todo_id=${t.id}`)).records;
        const at = Date.now();
        for (const run of [a, b]) {
          if (ended[run.record_id]) continue;
          if (records.find((x) => x.id === run.record_id)?.status === 'running') runningUntil[run.record_id] = at;
          else ended[run.record_id] = at;
        }
        return ended[a.record_id] && ended[b.record_id];
      },
      { what: 'both runs to end on the server', timeout: 60000, interval: 50 },
    );
    gateA.open();
    await eventually(() => ended[a.record_id], { what: 'the first run to end', timeout: 20000 });
    gateB.open();
    await watching;
    const want = { [a.record_id]: '成功|FINAL TXA', [b.record_id]: '成功|FINAL TXB' };
    const cards = await eventually(
      () => page.evaluate((want) => (Object.entries(want).every(([id, w]) => window.__cards[id].at(-1)?.[1] === w) ? window.__cards : null), want),
      { what: 'each card to show its own result', timeout: 30000 },
    ).catch(() => page.evaluate(() => window.__cards));
    const said = (id) => cards[id].map(([at, what]) => `${what} at ${at - runningUntil[a.record_id]} ms`).join(', ');
    r.note(`two runs of one todo: first run's card ${said(a.record_id)}; second ${said(b.record_id)} (ms after the first run was last seen running)`);
    for (const run of [a, b]) {
      const early = cards[run.record_id].find(([at, what]) => !what.startsWith('执行中') && at < runningUntil[run.record_id]);
      assert(!early, `run ${run.record_id}'s card said "${early?.[1]}" while the run still ran on the server`);
      assert(cards[run.record_id].at(-1)?.[1] === want[run.record_id], `run ${run.record_id}'s card says "${cards[run.record_id].at(-1)?.[1]}"`);
    }
    await page.context().close();
  });

  r.test(
    "two runs of one todo, one stopped from its card before or after the other's finish: the other's end shows in its tab, card, panel, row and heading at once, and the todo ends as the server holds it",
    async () => {
      const RESULT = '没停的那次';
      const statusWord = (status) => ({ completed: '已完成', cancelled: '已取消', failed: '失败', running: '执行中' })[status] ?? status;
      const long = `[[fake:scenario=sleep;ms=0;${server.gate('never').until};result=不该出现]]`;
      const cases = [
        { first: 'long', stop: 'before' },
        { first: 'short', stop: 'before' },
        { first: 'long', stop: 'after' },
        { first: 'short', stop: 'after' },
      ];
      const failures = [];
      for (const c of cases) {
        const name = `${c.first} run first, stopped ${c.stop} the other's finish`;
        const gate = server.gate(`stop-${c.first}-${c.stop}`);
        const short = `[[fake:scenario=sleep;ms=0;${gate.until};result=${RESULT}]]`;
        const t = await createTodo(`停一次 ${c.first} ${c.stop}`, short);
        await quiet();
        const page = await open();
        await page.locator(`.todo-row[data-todo-id="${t.id}"]`).click();
        await page.locator('.todo-detail-title', { hasText: t.title }).waitFor();
        const start = (message) => server.api('POST', '/xyz/execute', { todo_id: t.id, message, executor: null });
        const runs = {};
        for (const which of c.first === 'long' ? ['long', 'short'] : ['short', 'long']) runs[which] = await start(which === 'long' ? long : short);
        // once a frame: where the short run's end shows (any tab ended well: the other run can
        // only fail), and what the row and heading say
        await page.evaluate(
          ({ id, todoId, result }) => {
            window.__frames = [];
            const look = () => {
              const side = document.querySelector('.exec-side');
              const card = document.querySelector(`.todo-detail .record[data-record-id="${id}"]`);
              const f = {
                tab: !!document.querySelector('.exec-panel .tab .dot-completed'),
                card: card?.querySelector('.status')?.textContent?.trim() === '成功' && card.querySelector('.record-result')?.textContent?.trim() === result,
                panel: side?.querySelector('.status')?.textContent?.trim() === '已完成' && side.querySelector('.record-result')?.textContent?.trim() === result,
                row: document.querySelector(`.todo-row[data-todo-id="${todoId}"] .status`)?.textContent?.trim(),
                heading: document.querySelector('.todo-detail .page-head .status')?.textContent?.trim(),
              };
              const last = window.__frames.at(-1)?.[1];
              if (JSON.stringify(last) !== JSON.stringify(f)) window.__frames.push([Date.now(), f]);
              requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
          },
          { id: runs.short.record_id, todoId: t.id, result: RESULT },
        );
        const record = (which) => server.api('GET', `/xyz/execution-records/${runs[which].record_id}?log_tail=0`);
        const stopLong = () => page.locator(`.todo-detail .record[data-record-id="${runs.long.record_id}"] button`, { hasText: '停止' }).click();
        // the short run's card comes with a read of the todo's records, which a busy machine may
        // answer after the run has ended: the end is looked for once the card is there
        const shortCard = () => page.locator(`.todo-detail .record[data-record-id="${runs.short.record_id}"]`).waitFor({ timeout: 20000 });
        if (c.stop === 'after') {
          await shortCard();
          gate.open();
          await eventually(async () => (await record('short')).status !== 'running', { what: 'the short run to end', timeout: 20000, interval: 50 });
          await stopLong();
        } else {
          await stopLong();
          await eventually(async () => (await record('long')).status !== 'running', { what: 'the long run to end', timeout: 20000, interval: 50 });
          await shortCard();
          gate.open();
        }
        await eventually(async () => (await record('short')).status !== 'running' && (await record('long')).status !== 'running', {
          what: 'both runs to end',
          timeout: 30000,
        });
        const want = c.stop === 'before' ? '已完成' : '已取消';
        // the server's todo, once it has taken both ends: a stopped run's todo takes its end only
        // once the run's agent has gone, after the record's end
        let held = null;
        await eventually(
          async () => {
            held = await server.api('GET', `/xyz/todos/${t.id}`);
            return statusWord(held.status) === want && !(await server.api('GET', '/xyz/running-todos')).some((x) => x.id === t.id);
          },
          { what: 'the todo to take both ends', timeout: 20000 },
        ).catch(() => failures.push(`${name}: the server's todo says ${held?.status}`));
        // the stop as the server took it: the stopped run's record ends at once
        const [shortEnd, longEnd] = [Date.parse((await record('short')).finished_at), Date.parse((await record('long')).finished_at)];
        if (longEnd < shortEnd !== (c.stop === 'before')) failures.push(`${name}: the stop came ${longEnd - shortEnd} ms after the other's finish`);
        const shownAtLast = await eventually(
          () => page.evaluate((w) => ((f) => (f.row === w && f.heading === w ? f : null))(window.__frames.at(-1)[1]), want),
          { what: `row and heading ${want}`, timeout: 15000 },
        ).catch(() => null);
        if (!shownAtLast) failures.push(`${name}: row and heading end as ${JSON.stringify(await page.evaluate(() => window.__frames.at(-1)[1]))}, not ${want}`);
        const frames = await page.evaluate(() => window.__frames);
        const first = frames.find(([, f]) => f.tab || f.card || f.panel);
        if (!first) failures.push(`${name}: the short run's end never showed`);
        else {
          const f = first[1];
          // the row and heading at that moment: 已完成 when the short run ended last, else the
          // stopped one still ran on the page
          const rowWant = c.stop === 'before' ? '已完成' : '执行中';
          if (!f.tab || !f.card || !f.panel || f.row !== rowWant || f.heading !== rowWant)
            failures.push(`${name}: the first frame with the short run's end shows ${JSON.stringify(f)}`);
        }
        await page.context().close();
      }
      assert(failures.length === 0, failures.join('; '));
    },
  );

  r.test('a Sync the server made before a run ended, reaching the page after it showed that end, does not show the run going again', async () => {
    const gate = server.gate('late-sync');
    const prompt = `[[fake:scenario=sleep;ms=0;${gate.until};result=同步前的结论]]`;
    const c = await createTodo('迟到的同步', prompt);
    await quiet();
    const proxy = new StreamProxy(server);
    await proxy.start();
    try {
      const page = await openPage(browser(), proxy);
      setPage(page);
      await page.locator('.todo-row', { hasText: '迟到的同步' }).click();
      await page.locator('.todo-detail-title', { hasText: '迟到的同步' }).waitFor();
      await server.api('POST', '/xyz/execute', { todo_id: c.id, message: prompt, executor: null });
      await page.locator('.exec-panel .tab', { hasText: '迟到的同步' }).waitFor();
      // the stream is lost; what the server sends on the connection the page opens next, its Sync
      // (made while the run goes on) first, is held
      proxy.holdNextStream();
      proxy.cutStreams();
      // the server has made that Sync (the run still going) before the run ends
      await eventually(() => proxy.hasFirstFrame(), { what: "the new connection's Sync" });
      gate.open();
      // the run ends; the page learns it by other ways and shows it everywhere
      await eventually(
        () =>
          page.evaluate(() => {
            const row = [...document.querySelectorAll('.todo-row')].find((r) => r.textContent.includes('迟到的同步'));
            const heading = document.querySelector('.todo-detail .page-head .status')?.textContent?.trim();
            const card = document.querySelector('.todo-detail .record .status')?.textContent?.trim();
            return row?.querySelector('.status')?.textContent?.trim() === '已完成' && heading === '已完成' && card === '成功';
          }),
        { what: 'the end shown while the stream is held', timeout: 30000 },
      );
      // from now on, once a frame: any place that shows the run going again
      await page.evaluate(() => {
        window.__again = null;
        const look = () => {
          const row = [...document.querySelectorAll('.todo-row')].find((r) => r.textContent.includes('迟到的同步'));
          const tab = [...document.querySelectorAll('.exec-panel .tab')].find((t) => t.textContent.includes('迟到的同步'));
          for (const [what, running] of [
            ['row', row?.querySelector('.status')?.textContent?.trim() === '执行中'],
            ['heading', document.querySelector('.todo-detail .page-head .status')?.textContent?.trim() === '执行中'],
            ['tab', !!tab?.querySelector('.dot-running')],
            ['card', document.querySelector('.todo-detail .record .status')?.textContent?.trim() === '执行中'],
          ])
            if (running && window.__again === null) window.__again = what;
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      const opened = () => page.evaluate(() => performance.getEntriesByName('zub:stream-open').length);
      const before = await opened();
      const sync = await eventually(
        () => {
          try {
            return proxy.releaseFirstFrame(3000);
          } catch {
            return null;
          }
        },
        { what: 'the held Sync' },
      );
      assert(
        JSON.parse(sync).tasks?.some((t) => t.todo_id === c.id),
        `the held Sync does not list the run: ${sync.slice(0, 200)}`,
      );
      // the page takes that Sync, then the connection is cut and it connects again
      await eventually(async () => (await opened()) >= before + 2, { what: 'the page to take the held Sync and connect again', timeout: 30000 });
      await sleep(1000);
      const again = await page.evaluate(() => window.__again);
      assert(again === null, `the ${again} showed the ended run going again`);
      await page.context().close();
    } finally {
      await proxy.stop();
    }
  });

  // The figure is the time from the server's finish to the page showing it (goal: 3 s, measured
  // by bench/ui_busy_bench.mjs --two); the test asks only that each end is shown with its result.
  r.test("a page opened while a run goes: once it ends, the panel counts the run's whole log as its record holds it", async () => {
    // The Sync that opens the page's stream lacks the entries the server had not stored yet, and
    // those were published before the page listened: the page's own count falls short.
    const gate = server.gate('opened-mid-run');
    const c = await createTodo('中途打开', `[[fake:scenario=long;lines=15000;rate=3000;${gate.until};result=中途的结论]]`);
    await quiet();
    const run = await server.api('POST', '/xyz/execute', { todo_id: c.id, message: c.prompt, executor: null });
    // the page comes while the run prints, and follows it to its end
    await eventually(async () => (await server.api('GET', `/xyz/execution-records/${run.record_id}?log_tail=0`)).log_count > 100, {
      what: 'the run to print',
    });
    const page = await open();
    await page.locator('.exec-panel .tab', { hasText: '中途打开' }).waitFor();
    gate.open();
    const side = page.locator('.exec-side');
    await side.locator('.status', { hasText: '已完成' }).waitFor({ timeout: 60000 });
    const stored = JSON.parse((await server.api('GET', `/xyz/execution-records/${run.record_id}`)).logs).length;
    const count = () => side.locator('.muted.small', { hasText: '条日志' }).first().textContent({ timeout: 1000 });
    await eventually(async () => (await count()).includes(`${stored} 条日志`), { timeout: 20000, what: `${stored} 条日志 (shown: ${await count()})` });
    await page.context().close();
  });

  r.goal("two chatty runs at once: each one's end is shown with its result (the time after the server's reported)", async () => {
    const runs = [
      { title: '话痨甲', result: '甲的结论', prompt: '[[fake:scenario=long;lines=60000;rate=12000;result=甲的结论]]' },
      { title: '话痨乙', result: '乙的结论', prompt: '[[fake:scenario=long;lines=45000;rate=12000;result=乙的结论]]' },
    ];
    for (const run of runs) run.todo = await createTodo(run.title, run.prompt);
    const page = await open();
    // once a frame: for each run, the first frame where the panel shows it ended with its result,
    // and where its row says 已完成
    await page.evaluate(
      (titles) => {
        window.__ends = Object.fromEntries(titles.map((t) => [t, {}]));
        const look = () => {
          const tab = document.querySelector('.exec-panel .tab.active .tab-title')?.textContent?.trim();
          const side = document.querySelector('.exec-side');
          const status = side?.querySelector('.status')?.textContent?.trim();
          const result = side?.querySelector('.record-result')?.textContent?.trim();
          const now = Date.now();
          for (const t of titles) {
            const seen = window.__ends[t];
            if (!seen.panel && tab === t && status === '已完成' && result) seen.panel = [now, result];
            const row = [...document.querySelectorAll('.todo-row')].find((r) => r.querySelector('.todo-title')?.textContent?.trim() === t);
            if (!seen.row && row?.querySelector('.status')?.textContent?.trim() === '已完成') seen.row = now;
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      runs.map((run) => run.title),
    );
    for (const run of runs) await server.api('POST', '/xyz/execute', { todo_id: run.todo.id, message: run.prompt, executor: null });
    const started = Date.now();
    // each run's finish on the server
    while (runs.some((run) => !run.done) && Date.now() - started < 120000) {
      const todos = await server.api('GET', '/xyz/todos');
      for (const run of runs) if (!run.done && todos.find((t) => t.id === run.todo.id)?.status === 'completed') run.done = Date.now();
      await sleep(50);
    }
    assert(
      runs.every((run) => run.done),
      'the runs did not finish on the server',
    );
    const ends = await eventually(
      () =>
        page.evaluate(
          (titles) => (titles.every((t) => window.__ends[t].panel && window.__ends[t].row) ? window.__ends : null),
          runs.map((run) => run.title),
        ),
      { what: 'both ends shown', timeout: 30000 },
    ).catch(() => page.evaluate(() => window.__ends));
    const lines = runs.map((run) => {
      const seen = ends[run.title];
      return { run, panel: seen.panel ? seen.panel[0] - run.done : null, result: seen.panel?.[1], row: seen.row ? seen.row - run.done : null };
    });
    r.note(
      `two chatty runs (load ${os.loadavg()[0].toFixed(1)}; goal 3000 ms): ` +
        lines
          .map(
            (l) =>
              `${l.run.title} ended with its result ${l.panel === null ? 'never' : `${l.panel} ms`}, row ${l.row === null ? 'never' : `${l.row} ms`} after the server`,
          )
          .join('; '),
    );
    for (const l of lines) {
      assert(l.panel !== null, `the result of ${l.run.title} was never shown`);
      assert(l.result === l.run.result, `${l.run.title} showed the result "${l.result}"`);
      assert(l.row !== null, `the row of ${l.run.title} never said 已完成`);
    }
    await page.context().close();
  });
}
