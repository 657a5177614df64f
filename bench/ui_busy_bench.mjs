// A busy page: how the web UI answers while a run prints 20,000 lines a second for 5 s with
// spinning processes beside it (8 unless told), and how soon it shows the run's end.
// Goals: a click on a todo row shows that todo within 200 ms (median) and 1 s (worst); the
// run's end is shown with its result within 3 s of the server's finish, every time; and when
// 已完成 first shows, the panel's log ends with the run's last line (all its entries counted),
// every time. Pin it to three cores for the goal's load: `taskset -c 5,6,7 node bench/...`.
// Each round also reports the bytes of execution records the page read (its own reads and its
// workers', bodies as JSON and as sent; goal: at most 3 MB for the run), the page's longest
// main-thread task from the run's start to 5 s after its finish (goal: none over 500 ms), and
// how soon another run's start and end show beside the chatty one (goal: within 500 ms of the
// server's): a run of another todo started 0.5 s after the chatty one, which goes on until the
// bench ends it 1 s later (the fake agent waits for a file), both while the chatty run prints.
//
//   node bench/ui_busy_bench.mjs [zub] [former zub] [--rounds 5] [--spinners 8] [--throttle N] [--two | --stop] [--fake-agent path]
//
// --throttle N: the main form's page runs N times slower (Chromium's CPU throttling), as on a
// slow machine.
//
// BENCH_START_MODE: "shell" (default: the servers stay in this process's session, as started
// from a shell) or "setsid" (each server leads a session of its own, as under a service).
//
// zub defaults to build-bench/zub, the fake agent to build-bench/fakes/fake_agent; with a former
// zub the two are run alternately, round by round (the former first), each on a fresh server
// and a fresh page of its own. Every round: the page open on the dashboard, the spinners
// started, the run started through the API, and the todo rows clicked with the mouse (a
// different row each time, 300 ms apart) from the run's start until 5 s after the server's
// finish. A click's time runs from the moment the browser took the press in (so time the page
// spends busy counts) to the first frame that shows the clicked todo's heading; the end's from
// the server's finish (the time its record says the run ended) to the first frame that shows
// 已完成 with the result in the execution panel; the other run's from its record's start and
// finish to the first frame that shows its tab, and its tab ended. Prints one line per round
// (with how the page learnt of the end, from the marks it leaves: "stream" its Finished event,
// "record" or "records" a read of records), then the figures of each build with the load.
// DIAG=1 prints for each round where the end's time went: the page's long tasks, the marks of
// its workers (the record read's steps, the stream's connection) and their reads of records
// (start / request sent / first byte / last byte), in ms after the finish.
// TRACE=dir records the browser's trace of each round (its timeline: tasks, style, layout,
// scripts, garbage collection) into dir, and prints what the page's longest main-thread task
// spent its time on.
//
// --two: each round runs two chatty runs at once instead (60,000 and 45,000 lines at 12,000 a
// second), with the first one's todo open, and reports for each run how long after the server's
// finish (its record's finish time) the page showed its end: the execution panel with its
// result, its tab in the panel, its row, and for the open todo its heading and its runs list
// (执行记录) with the result. Goal: within 3 s, and the tab, row, heading and list of one run in
// the same frame (the panel shows one ended run's result at a time, each in turn).
//
// --stop: each round runs two chatty runs of one todo, the todo open: a long one (100,000 lines)
// and, started after it, a short one (24,000 lines, both at 6,000 a second, the short one 4 s);
// each round stops the long one 1.5 s after the short one's start (with the 停止 of its card in the
// todo's runs list, as a person would; through the API only when the page offers none) and, in a
// second round beside it, lets it run on (the order alternates). Reports how long after the short
// run's finish (its record's finish time) the page showed its end: its tab, its card in the runs
// list with the result, the execution panel with its result, and with the stop the todo's row
// and heading (已完成 only when the stop came before the finish), with when the page took the
// stop. Goal: with the stop as soon as without it. The panel shows one ended run's result at a
// time: a run stopped first holds it until it leaves.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Server, eventually, launchBrowser, sleep, spin } from '../web/browser-tests/harness.mjs';

const here = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  if (i < 0) return fallback;
  const v = argv[i + 1];
  argv.splice(i, 2);
  return v;
};
const rounds = Number(option('rounds', '5'));
const spinners = Number(option('spinners', '8'));
const throttle = Number(option('throttle', '1'));
const two = argv.includes('--two');
if (two) argv.splice(argv.indexOf('--two'), 1);
const stopForm = argv.includes('--stop');
if (stopForm) argv.splice(argv.indexOf('--stop'), 1);
const fakeAgent = path.resolve(option('fake-agent', path.join(here, 'build-bench/fakes/fake_agent')));
const builds = [];
if (argv[1]) builds.push({ name: 'former', zub: path.resolve(argv[1]) });
builds.push({
  name: 'this',
  zub: path.resolve(argv[0] ?? path.join(here, 'build-bench/zub')),
});
const setsid = process.env.BENCH_START_MODE === 'setsid';
console.log(`start mode: ${setsid ? 'session leader (setsid)' : 'started from a shell'}`);
for (const b of [...builds, { zub: fakeAgent }]) {
  if (!fs.existsSync(b.zub)) {
    console.error(`ui_busy_bench: no such file ${b.zub}`);
    process.exit(1);
  }
}

const RESULT = '忙碌页面的结论';
const LINES = 100000;
const TARGETS = 10;
const OTHER = '话痨旁边';
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);
const load = () => os.loadavg()[0].toFixed(1);

async function round(browser, build) {
  const server = new Server({ zub: build.zub, fakeAgent, setsid });
  let spinning = null;
  try {
    await server.start();
    for (let i = 0; i < TARGETS; i++)
      await server.api('POST', '/xyz/todos', {
        title: `点击目标 ${i}`,
        prompt: '',
        tag_ids: [],
      });
    // the other run waits for this file before its end
    const otherGate = server.gate('other');
    const other = await server.api('POST', '/xyz/todos', {
      title: OTHER,
      prompt: `[[fake:scenario=sleep;ms=0;${otherGate.until};result=旁边的结论]]`,
      tag_ids: [],
    });
    // made last, so it heads the list (newest change first) before, during and after its run:
    // the rows stay where they are
    const chatty = await server.api('POST', '/xyz/todos', {
      title: '话痨任务',
      prompt: `[[fake:scenario=long;lines=${LINES};rate=20000;result=${RESULT}]]`,
      tag_ids: [],
    });
    const context = await browser.newContext({
      viewport: { width: 1440, height: 1200 },
    });
    const page = await context.newPage();
    const tracing = process.env.TRACE ? `${process.env.TRACE}/round-${build.name}-${Date.now()}.json` : null;
    if (tracing) {
      fs.mkdirSync(process.env.TRACE, { recursive: true });
      await browser.startTracing(page, {
        path: tracing,
        categories: TRACE_CATEGORIES,
      });
      // the page's scripts sampled too, to name the functions inside its longest task
      page.cdp = await context.newCDPSession(page);
      await page.cdp.send('Profiler.enable');
      await page.cdp.send('Profiler.setSamplingInterval', { interval: 500 });
      await page.cdp.send('Profiler.start');
    }
    // each worker keeps the timing of every read it makes (the reads of records are counted)
    page.on('worker', (w) => void w.evaluate(() => performance.setResourceTimingBufferSize(100000)).catch(() => {}));
    if (throttle > 1) {
      page.throttle = await context.newCDPSession(page);
      await page.throttle.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    }
    await page.goto(`${server.base}/`);
    await page.evaluate(() => performance.setResourceTimingBufferSize(100000));
    await page.locator('.todo-row').nth(TARGETS + 1).waitFor();
    const rows = await page.locator('.todo-row').evaluateAll((rs) =>
      rs.map((r) => {
        const box = r.getBoundingClientRect();
        return {
          id: r.getAttribute('data-todo-id'),
          title: r.querySelector('.todo-title').textContent.trim(),
          x: box.x + box.width / 3,
          y: box.y + box.height / 2,
        };
      }),
    );
    const titles = new Map(rows.map((r) => [r.id, r.title]));
    // Looked at in the page: each press on a row (when the browser took it in, so the time the
    // page's main thread was busy counts), the todo the detail shows once a frame (and since
    // when), and the first frame with the run's end and result in the execution panel.
    await page.evaluate((other) => {
      window.__other = {};
      window.__presses = [];
      window.__shown = [];
      window.__end = null;
      window.__behind = false;
      window.__long = [];
      // the page's long tasks (main thread, 50 ms or more)
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__long.push([performance.timeOrigin + e.startTime, e.duration]);
      }).observe({ type: 'longtask', buffered: false });
      document.addEventListener(
        'pointerdown',
        (e) => {
          const row = e.target instanceof Element ? e.target.closest('.todo-row') : null;
          if (row) window.__presses.push([row.getAttribute('data-todo-id'), performance.timeOrigin + e.timeStamp]);
        },
        { capture: true },
      );
      // the row each click landed on (none when the rows moved between the press and the release)
      window.__clicks = [];
      document.addEventListener(
        'click',
        (e) => {
          const row = e.target instanceof Element ? e.target.closest('.todo-row') : null;
          window.__clicks.push([row?.getAttribute('data-todo-id') ?? null, performance.timeOrigin + e.timeStamp]);
        },
        { capture: true },
      );
      let last = '';
      const look = () => {
        const detail = document.querySelector('.todo-detail');
        const now = `${detail?.getAttribute('data-todo-id') ?? ''}|${detail?.querySelector('.todo-detail-title')?.textContent?.trim() ?? ''}`;
        if (now !== last) {
          last = now;
          window.__shown.push([now, Date.now()]);
        }
        // the chatty run's end: its tab shown, ended, with its result
        if (!window.__end && document.querySelector('.exec-panel .tab.active .tab-title')?.textContent?.trim() === '话痨任务') {
          const side = document.querySelector('.exec-side');
          const status = side?.querySelector('.status')?.textContent?.trim();
          const result = side?.querySelector('.record-result')?.textContent?.trim();
          if (status === '已完成' && result) {
            // the panel's log then: the lines drawn (the view follows the log's end) and the count
            const drawn = [...document.querySelectorAll('.exec-log .log-line .log-text')].map((l) => l.textContent);
            const count = Number(side.querySelector('.muted.small')?.textContent?.match(/(\d+) 条日志/)?.[1] ?? NaN);
            window.__end = {
              at: Date.now(),
              result,
              tail: drawn.slice(-5),
              count,
            };
          }
        }
        if (document.querySelector('.exec-side .behind')) window.__behind = true;
        // the other run's tab: when it first showed, and first showed the run ended
        const tab = [...document.querySelectorAll('.exec-panel .tab')].find((t) => t.querySelector('.tab-title')?.textContent?.trim() === other);
        if (tab && !window.__other.start) window.__other.start = Date.now();
        if (tab?.querySelector('.dot-completed') && !window.__other.end) window.__other.end = Date.now();
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }, OTHER);
    spinning = spin(spinners);
    const loadAtStart = load();
    const run = await server.api('POST', '/xyz/execute', {
      todo_id: chatty.id,
      message: chatty.prompt,
      executor: null,
    });
    const startedAt = Date.now();
    // the other run: started 0.5 s into the chatty one, ended 1 s later (its result holds the
    // panel 3 s, over before the chatty run ends)
    const otherRun = (async () => {
      await sleep(500);
      const started = await server.api('POST', '/xyz/execute', { todo_id: other.id, message: other.prompt, executor: null });
      await sleep(1000);
      otherGate.open();
      return started;
    })();
    // the trace's clock against the epoch: a mark the page leaves at the run's start
    if (tracing) await page.evaluate(() => performance.mark('bench:run-start'));
    let serverDone = 0;
    const watch = (async () => {
      while (!serverDone && Date.now() - startedAt < 120000) {
        const todos = await server.api('GET', '/xyz/todos').catch(() => []);
        if (todos.find((t) => t.id === chatty.id)?.status === 'completed') serverDone = Date.now();
        else await sleep(50);
      }
    })();
    // A different row each time (the order 0, 3, 6, 9, 1, ... over the eleven rows), 300 ms
    // after the last click; a click waits for the page to take the one before (the browser
    // says when it took each one in, and a click's time counts from there).
    for (let k = 0; ; k++) {
      if (serverDone && Date.now() - serverDone > 5000) break;
      if (Date.now() - startedAt > 120000) break;
      const at = Date.now();
      const row = rows[(k * 3) % rows.length];
      await page.mouse.click(row.x, row.y);
      await sleep(Math.max(0, at + 300 - Date.now()));
    }
    await watch;
    const end = await eventually(() => page.evaluate(() => window.__end), {
      timeout: 30000,
      what: 'the end',
    }).catch(() => null);
    // the other run's start and end, by its record, against the page's first frames showing them
    const otherRecord = await server.api('GET', `/xyz/execution-records/${(await otherRun).record_id}?log_tail=0`);
    const otherSeen = await eventually(() => page.evaluate(() => (window.__other.end ? window.__other : null)), {
      timeout: 30000,
      what: "the other run's end",
    }).catch(() => page.evaluate(() => window.__other));
    const otherLags = {
      start: otherSeen.start ? otherSeen.start - Date.parse(otherRecord.started_at) : Infinity,
      end: otherSeen.end && otherRecord.finished_at ? otherSeen.end - Date.parse(otherRecord.finished_at) : Infinity,
    };
    // the server's finish: when it stored the run's end (the record's finish time, in ms), and
    // the run's log as stored: its entries and the agent's last line
    const record = await server.api('GET', `/xyz/execution-records/${run.record_id}`);
    const finishedAt = Date.parse(record.finished_at);
    const stored = JSON.parse(record.logs);
    const lastLine = `line ${LINES}`;
    const behind = await page.evaluate(() => window.__behind);
    // how the page learnt of the end (the marks it leaves for the chatty run), in ms after the
    // server's finish
    const learnt = await page.evaluate(
      (id) =>
        performance
          .getEntriesByType('mark')
          .filter((m) => m.name.startsWith('zub:end-') && (m.detail?.todoId ?? id) === id)
          .map((m) => [m.name.slice(8), performance.timeOrigin + m.startTime]),
      chatty.id,
    );
    const path = learnt.map(([what, at]) => `${what} ${Math.round(at - finishedAt)} ms`).join(', ');
    // the reads of records the page and its workers finished from the run's start on (the other
    // run's few small reads among them), bodies as JSON and as sent
    const readsOf = (where) =>
      where
        .evaluate(
          (from) =>
            performance
              .getEntriesByType('resource')
              .filter((e) => e.name.includes('/xyz/execution-records') && performance.timeOrigin + e.startTime >= from)
              .map((e) => [e.decodedBodySize, e.encodedBodySize]),
          startedAt,
        )
        .catch(() => []);
    const reads = (await Promise.all([page, ...page.workers()].map(readsOf))).flat();
    const recordBytes = {
      json: reads.reduce((a, [d]) => a + d, 0),
      sent: reads.reduce((a, [, e]) => a + e, 0),
      reads: reads.length,
    };
    const longest = Math.max(0, ...(await page.evaluate(() => window.__long)).filter(([at]) => at >= startedAt && at <= serverDone + 5000).map(([, d]) => d));
    if (process.env.DIAG) {
      const marks = [];
      for (const w of page.workers()) {
        const m = await w
          .evaluate(() =>
            performance
              .getEntriesByType('mark')
              .filter((m) => m.name.startsWith('zub:'))
              .map((m) => [m.name.slice(4), performance.timeOrigin + m.startTime]),
          )
          .catch(() => []);
        marks.push(...m);
      }
      for (const w of page.workers()) {
        const r = await w
          .evaluate(() =>
            performance
              .getEntriesByType('resource')
              .filter((e) => e.name.includes('execution-records/'))
              .map((e) => [
                e.name.replace(/.*xyz/, ''),
                ...[e.startTime, e.requestStart, e.responseStart, e.responseEnd].map((t) => performance.timeOrigin + t),
              ]),
          )
          .catch(() => []);
        for (const [n, ...ts] of r) if (ts[0] > finishedAt - 600) console.log(`  res ${n}: ` + ts.map((t) => Math.round(t - finishedAt)).join(' / '));
      }
      marks.sort((a, b) => a[1] - b[1]);
      const near = marks.filter(([, at]) => at > finishedAt - 600 && at < finishedAt + 10000);
      await printLongTasks(page, finishedAt, 6000);
      console.log(
        `  diag: finish ${finishedAt}; todo said completed ${serverDone - finishedAt} ms; ` +
          near.map(([w, at]) => `${w} ${Math.round(at - finishedAt)}`).join(', '),
      );
    }
    // A click's time: from the press to the first frame after it that shows its todo, unless the
    // same row was pressed again before that (then it never showed).
    const [presses, shown] = await page.evaluate(() => [window.__presses, window.__shown]);
    const times = presses.map(([id, at], k) => {
      const want = `${id}|${titles.get(id)}`;
      const again = presses.slice(k + 1).find(([other]) => other === id)?.[1] ?? Infinity;
      const seen = shown.find(([s, t]) => s === want && t >= at - 5 && t < again);
      return seen ? Math.max(0, seen[1] - at) : Infinity;
    });
    if (process.env.DIAG) {
      const landed = await page.evaluate(() => window.__clicks);
      presses.forEach(([id, at], k) => {
        if (times[k] < 1000) return;
        const click = landed.find(([, t]) => t >= at - 5);
        const near = shown.filter(([, t]) => t >= at - 500 && t < at + 3500).map(([s, t]) => `${s.split('|')[0]}@${Math.round(t - at)}`);
        console.log(`  slow click ${id} at ${Math.round(at - startedAt)} ms after the start: ${fmt(times[k])}; click landed on ${click ? `${click[0]} after ${Math.round(click[1] - at)} ms` : 'nothing'}; shown ${near.join(' ')}`);
      });
    }
    const loadAtEnd = load();
    spinning.stop();
    spinning = null;
    if (tracing) {
      const { profile } = await page.cdp.send('Profiler.stop');
      await browser.stopTracing();
      // when the mark was left, on the epoch clock
      const markedAt = await page.evaluate(() => performance.timeOrigin + performance.getEntriesByName('bench:run-start')[0].startTime);
      console.log(`  trace ${tracing}: ${longestTaskIn(tracing, startedAt, serverDone + 5000, markedAt, profile)}`);
    }
    await context.close();
    return {
      clicks: times,
      endLag: end && finishedAt ? end.at - finishedAt : Infinity,
      resultOk: end?.result === RESULT,
      // the log in the panel when 已完成 first showed: its count (entries a reconnection's Sync
      // repeats are counted twice), and whether it ends with the run's last line (the last
      // entries drawn hold it)
      log: {
        count: end?.count,
        stored: stored.length,
        lastLine: !!end?.tail.some((l) => l.includes(lastLine)),
        behind,
        tail: end?.tail,
      },
      path,
      recordBytes,
      longest,
      other: otherLags,
      load: `${loadAtStart}–${loadAtEnd}`,
    };
  } finally {
    spinning?.stop();
    await server.cleanup();
  }
}

const TWO = [
  {
    title: '话痨甲',
    result: '甲的结论',
    prompt: '[[fake:scenario=long;lines=60000;rate=12000;result=甲的结论]]',
  },
  {
    title: '话痨乙',
    result: '乙的结论',
    prompt: '[[fake:scenario=long;lines=45000;rate=12000;result=乙的结论]]',
  },
];

// One round of --two: the places that show each run's end, in ms after the server's finish.
async function twoRuns(browser, build) {
  const server = new Server({ zub: build.zub, fakeAgent });
  let spinning = null;
  try {
    await server.start();
    const todos = [];
    for (const run of TWO)
      todos.push(
        await server.api('POST', '/xyz/todos', {
          title: run.title,
          prompt: run.prompt,
          tag_ids: [],
        }),
      );
    const context = await browser.newContext({
      viewport: { width: 1440, height: 1200 },
    });
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    await page.locator('.todo-row', { hasText: TWO[0].title }).click();
    await page.locator('.todo-detail-title', { hasText: TWO[0].title }).waitFor();
    // once a frame, for each run: when the panel showed it ended with its result, its row said
    // 已完成, and (the open todo) its heading said 已完成 and its runs list 成功 with the result
    await page.evaluate(
      (runs) => {
        window.__ends = Object.fromEntries(runs.map((r) => [r.title, {}]));
        let frame = 0;
        const look = () => {
          frame++;
          const now = Date.now();
          const tab = document.querySelector('.exec-panel .tab.active .tab-title')?.textContent?.trim();
          const side = document.querySelector('.exec-side');
          const open = document.querySelector('.todo-detail-title')?.textContent?.trim();
          for (const { title, result } of runs) {
            const seen = window.__ends[title];
            const mark = (what, now_) => now_ && !seen[what] && (seen[what] = [now, frame]);
            mark(
              'panel',
              tab === title &&
                side?.querySelector('.status')?.textContent?.trim() === '已完成' &&
                side?.querySelector('.record-result')?.textContent?.trim() === result,
            );
            const tabOf = [...document.querySelectorAll('.exec-panel .tab')].find((t) => t.querySelector('.tab-title')?.textContent?.trim() === title);
            mark('tab', !!tabOf?.querySelector('.dot-completed'));
            const row = [...document.querySelectorAll('.todo-row')].find((r) => r.querySelector('.todo-title')?.textContent?.trim() === title);
            mark('row', row?.querySelector('.status')?.textContent?.trim() === '已完成');
            if (open !== title) continue;
            mark('heading', document.querySelector('.todo-detail .page-head .status')?.textContent?.trim() === '已完成');
            const card = document.querySelector('.todo-detail .record');
            mark(
              'list',
              card?.querySelector('.status')?.textContent?.trim() === '成功' && card.querySelector('.record-result')?.textContent?.trim() === result,
            );
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      TWO.map(({ title, result }) => ({ title, result })),
    );
    spinning = spin(spinners);
    const loadAtStart = load();
    const started = [];
    for (const [i, run] of TWO.entries())
      started.push(
        await server.api('POST', '/xyz/execute', {
          todo_id: todos[i].id,
          message: run.prompt,
          executor: null,
        }),
      );
    const begun = Date.now();
    const finishedAt = [];
    while (finishedAt.length < TWO.length && Date.now() - begun < 180000) {
      await sleep(250);
      const list = await server.api('GET', '/xyz/todos').catch(() => []);
      if (todos.every((t) => list.find((x) => x.id === t.id)?.status !== 'running')) {
        for (const s of started) finishedAt.push(Date.parse((await server.api('GET', `/xyz/execution-records/${s.record_id}`)).finished_at));
      }
    }
    const places = (i) => (i === 0 ? ['panel', 'tab', 'row', 'heading', 'list'] : ['panel', 'tab', 'row']);
    const ends = await eventually(
      () =>
        page.evaluate(
          (want) => (want.every(([t, ws]) => ws.every((w) => window.__ends[t][w])) ? window.__ends : null),
          TWO.map((r, i) => [r.title, places(i)]),
        ),
      { timeout: 30000, what: 'the ends' },
    ).catch(() => page.evaluate(() => window.__ends));
    const loadAtEnd = load();
    spinning.stop();
    spinning = null;
    await context.close();
    return {
      runs: TWO.map((run, i) => {
        const seen = ends[run.title];
        const lags = Object.fromEntries(places(i).map((w) => [w, seen[w] && finishedAt[i] ? seen[w][0] - finishedAt[i] : Infinity]));
        // the panel shows one ended run's result at a time: its tab is the place that ends at once
        const frames = places(i)
          .filter((w) => w !== 'panel')
          .map((w) => seen[w]?.[1]);
        return {
          title: run.title,
          lags,
          together: frames.every((f) => f !== undefined && f === frames[0]),
        };
      }),
      load: `${loadAtStart}–${loadAtEnd}`,
    };
  } finally {
    spinning?.stop();
    await server.cleanup();
  }
}

const STOP = {
  title: '话痨丙',
  long: '[[fake:scenario=long;lines=100000;rate=6000;result=长跑的结论]]',
  short: '[[fake:scenario=long;lines=24000;rate=6000;result=短跑的结论]]',
  result: '短跑的结论',
  // the long run's stop, this long after the short run's start (it runs 4 s)
  stopAfter: 1500,
};

// One round of --stop: the places that show the short run's end, in ms after the server's
// finish, with the long run stopped shortly before (stop) or running on.
async function stopRuns(browser, build, stop) {
  const server = new Server({ zub: build.zub, fakeAgent, setsid });
  let spinning = null;
  try {
    await server.start();
    const todo = await server.api('POST', '/xyz/todos', {
      title: STOP.title,
      prompt: STOP.short,
      tag_ids: [],
    });
    const context = await browser.newContext({
      viewport: { width: 1440, height: 1200 },
    });
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    await page.locator('.todo-row', { hasText: STOP.title }).click();
    await page.locator('.todo-detail-title', { hasText: STOP.title }).waitFor();
    spinning = spin(spinners);
    const loadAtStart = load();
    const long = await server.api('POST', '/xyz/execute', {
      todo_id: todo.id,
      message: STOP.long,
      executor: null,
    });
    // the long run's card in the runs list first, so its stop is there to press
    await page.locator(`.todo-detail .record[data-record-id="${long.record_id}"]`).waitFor({ timeout: 30000 });
    // once a frame: when the short run's tab said it ended well (the long run's is running or
    // stopped), its card 成功 with its result, the panel 已完成 with its result, and the todo's
    // row and heading 已完成
    await page.evaluate(
      ({ result, long }) => {
        window.__ends = {};
        // the page's long tasks (main thread, 50 ms or more), for DIAG
        window.__long = [];
        new PerformanceObserver((l) => {
          for (const e of l.getEntries()) window.__long.push([performance.timeOrigin + e.startTime, e.duration]);
        }).observe({ type: 'longtask', buffered: false });
        const look = () => {
          const now = Date.now();
          const seen = window.__ends;
          const mark = (what, yes) => yes && !seen[what] && (seen[what] = now);
          const side = document.querySelector('.exec-side');
          mark(
            'panel',
            side?.querySelector('.status')?.textContent?.trim() === '已完成' && side.querySelector('.record-result')?.textContent?.trim() === result,
          );
          mark('tab', !!document.querySelector('.exec-panel .tab .dot-completed'));
          {
            const card = document.querySelector(`.todo-detail .record:not([data-record-id="${long}"])`);
            mark(
              'list',
              card?.querySelector('.status')?.textContent?.trim() === '成功' && card.querySelector('.record-result')?.textContent?.trim() === result,
            );
          }
          mark('row', document.querySelector('.todo-row .status')?.textContent?.trim() === '已完成');
          mark('heading', document.querySelector('.todo-detail .page-head .status')?.textContent?.trim() === '已完成');
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      { result: STOP.result, long: long.record_id },
    );
    const short = await server.api('POST', '/xyz/execute', {
      todo_id: todo.id,
      message: STOP.short,
      executor: null,
    });
    const begun = Date.now();
    let stoppedAt = null;
    let stoppedBy = 'none';
    if (stop) {
      await sleep(Math.max(0, begun + STOP.stopAfter - Date.now()));
      const button = page.locator(`.todo-detail .record[data-record-id="${long.record_id}"] button`, { hasText: '停止' });
      // a busy page takes the click late, as it would a person's: the stop counts from when it did
      try {
        await button.click({ timeout: 10000 });
        stoppedBy = 'card';
      } catch {
        await server.api('POST', '/xyz/execute/stop', { record_id: long.record_id }).catch(() => {});
        stoppedBy = 'api';
      }
      stoppedAt = Date.now();
    }
    // the record is read once the page has shown every place (or given up): a whole read of a
    // chatty record while the page works would be load of the bench's own
    const places = stop ? ['tab', 'list', 'panel', 'row', 'heading'] : ['tab', 'list', 'panel'];
    const ends = await eventually(() => page.evaluate((want) => (want.every((w) => window.__ends[w]) ? window.__ends : null), places), {
      timeout: 40000,
      what: 'the ends',
    }).catch(() => page.evaluate(() => window.__ends));
    let record = null;
    while (Date.now() - begun < 120000) {
      record = await server.api('GET', `/xyz/execution-records/${short.record_id}?log_tail=0`).catch(() => null);
      if (record && record.status !== 'running') break;
      await sleep(250);
    }
    const finishedAt = Date.parse(record?.finished_at);
    // how the page learnt of each end (the marks it leaves), in ms after the short run's finish
    const learnt = await page.evaluate(() =>
      performance
        .getEntriesByType('mark')
        .filter((m) => m.name.startsWith('zub:end-'))
        .map((m) => [m.name.slice(8), performance.timeOrigin + m.startTime]),
    );
    if (process.env.DIAG) {
      const marks = [];
      for (const w of [page, ...page.workers()])
        marks.push(
          ...(await w
            .evaluate(() =>
              performance
                .getEntriesByType('mark')
                .filter((m) => m.name.startsWith('zub:'))
                .map((m) => [m.name.slice(4) + (m.detail?.taskId ? `(${m.detail.taskId.slice(0, 4)})` : ''), performance.timeOrigin + m.startTime]),
            )
            .catch(() => [])),
        );
      marks.sort((a, b) => a[1] - b[1]);
      const near = marks.filter(([, at]) => at > finishedAt - 3000 && at < finishedAt + 10000);
      // what the server holds once both have ended, and what the page shows then (end marks name
      // their run by the first characters of its task id)
      const longRecord = await server.api('GET', `/xyz/execution-records/${long.record_id}?log_tail=0`).catch(() => null);
      const row = await server.api('GET', `/xyz/todos/${todo.id}`).catch(() => null);
      const shown = await page.evaluate(() => ({
        tabs: [...document.querySelectorAll('.exec-panel .tab .dot')].map((d) => d.className),
        row: document.querySelector('.todo-row .status')?.textContent?.trim(),
        heading: document.querySelector('.todo-detail .page-head .status')?.textContent?.trim(),
      }));
      console.log(
        `  diag: short ${short.task_id.slice(0, 4)}, long ${long.task_id.slice(0, 4)}; server: long ${longRecord?.status}, ` +
          `ended ${Date.parse(longRecord?.finished_at) - finishedAt}, todo ${row?.status}; page: ${JSON.stringify(shown)}`,
      );
      await printLongTasks(page, finishedAt, 10000);
      // every request of the page and its workers from 3 s before the finish: start / sent /
      // first byte / last byte, in ms after the finish (the wait before "sent" is the browser's)
      for (const w of [page, ...page.workers()]) {
        const r = await w
          .evaluate(() =>
            performance
              .getEntriesByType('resource')
              .filter((e) => e.name.includes('/xyz/'))
              .map((e) => [e.name.replace(/.*xyz/, ''), ...[e.startTime, e.requestStart, e.responseStart, e.responseEnd].map((t) => performance.timeOrigin + t)]),
          )
          .catch(() => []);
        for (const [n, ...ts] of r)
          if (ts[0] > finishedAt - 3000 && ts[0] < finishedAt + 6000) console.log(`  res ${n}: ` + ts.map((t) => Math.round(t - finishedAt)).join(' / '));
      }
      console.log(
        `  diag: stopped ${stoppedAt === null ? 'no' : stoppedAt - finishedAt}; ends ${JSON.stringify(ends)}; ` +
          near.map(([w, at]) => `${w} ${Math.round(at - finishedAt)}`).join(', '),
      );
    }
    const loadAtEnd = load();
    spinning.stop();
    spinning = null;
    if (!stop) await server.api('POST', '/xyz/execute/stop', { record_id: long.record_id }).catch(() => {});
    await context.close();
    return {
      lags: Object.fromEntries(places.map((w) => [w, ends[w] && finishedAt ? ends[w] - finishedAt : Infinity])),
      // how long before the short run's finish the stop was pressed
      stopBefore: stoppedAt === null ? null : finishedAt - stoppedAt,
      stoppedBy,
      path: learnt.map(([what, at]) => `${what} ${fmt(at - finishedAt)}`).join(', '),
      load: `${loadAtStart}–${loadAtEnd}`,
    };
  } finally {
    spinning?.stop();
    await server.cleanup();
  }
}

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'blink.user_timing'];

// What the longest task of the page's main thread between `from` and `to` (ms since the epoch)
// spent its time on: the events inside it by name, each counted for the time it ran itself (its
// own events inside it not counted), the largest first.
function longestTaskIn(file, from, to, markedAt, profile) {
  const raw = JSON.parse(fs.readFileSync(file, 'utf8'));
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && names.get(`${e.pid}:${e.tid}`) === 'CrRendererMain');
  // the trace's clock against the epoch, from a mark the page left (at the run's start)
  const mark = events.find((e) => e.name === 'bench:run-start');
  if (!tasks.length || !mark) return 'no main-thread tasks or no start mark in the trace';
  const shift = markedAt * 1000 - mark.ts;
  const inWindow = tasks.filter((t) => (t.ts + shift) / 1000 >= from && (t.ts + shift) / 1000 <= to);
  if (!inWindow.length) return 'no main-thread tasks in the run';
  const longest = inWindow.reduce((a, b) => (b.dur > a.dur ? b : a));
  // a task's time on the clock against the time its thread ran (a thread waiting for a core,
  // beside the spinners, makes a long task of little work)
  const ms = (us) => (us === undefined ? '?' : Math.round(us / 1000));
  const byLength = [...inWindow].sort((a, b) => b.dur - a.dur).slice(0, 5);
  const worked = Math.max(...inWindow.map((t) => t.tdur ?? 0));
  const inside = events
    .filter(
      (e) =>
        e.ph === 'X' &&
        e.pid === longest.pid &&
        e.tid === longest.tid &&
        e.ts >= longest.ts &&
        e.ts + (e.dur ?? 0) <= longest.ts + longest.dur &&
        e !== longest,
    )
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  // each event's own time: its length less that of the events directly inside it
  const self = new Map();
  const stack = [];
  for (const e of inside) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) self.set(parent, (self.get(parent) ?? parent.dur) - e.dur);
    self.set(e, e.dur);
    stack.push(e);
  }
  const byName = new Map();
  let covered = 0;
  for (const [e, t] of self) {
    const name =
      e.name === 'FunctionCall' || e.name === 'EvaluateScript'
        ? `${e.name} ${e.args?.data?.functionName || e.args?.data?.url?.split('/').pop() || ''}`
        : e.name;
    byName.set(name, (byName.get(name) ?? 0) + t);
    covered += t;
  }
  const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 12);
  return (
    `longest tasks in the run ${byLength.map((t) => `${ms(t.dur)} ms (its thread ran ${ms(t.tdur)} ms)`).join(', ')}; the most a task ran ${ms(worked)} ms; ` +
    `longest task ${Math.round(longest.dur / 1000)} ms: ` +
    top.map(([n, t]) => `${n} ${Math.round(t / 1000)}`).join(', ') +
    `; not inside any event ${Math.round((longest.dur - covered) / 1000)} ms` +
    (profile ? `; its script samples: ${samplesIn(profile, longest.ts, longest.ts + longest.dur)}` : '')
  );
}

// The functions the sampled profile found running between two times (the trace's clock, which
// the profiler shares), by the samples each ran in itself, with the callers of the top ones.
function samplesIn(profile, from, to) {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (n) => {
    const f = n.callFrame;
    return `${f.functionName || '(anon)'}@${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
  };
  const self = new Map();
  const stacks = new Map();
  let t = profile.startTime;
  let count = 0;
  profile.samples.forEach((id, i) => {
    t += profile.timeDeltas[i];
    if (t < from || t > to) return;
    count++;
    const n = nodes.get(id);
    const key = name(n);
    self.set(key, (self.get(key) ?? 0) + 1);
    const chain = [];
    for (let p = parent.get(id); p !== undefined && chain.length < 6; p = parent.get(p)) chain.push(name(nodes.get(p)).replace(/@.*:(\d+):(\d+)$/, ':$1:$2'));
    const k = `${key} <- ${chain.join(' <- ')}`;
    stacks.set(k, (stacks.get(k) ?? 0) + 1);
  });
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 8);
  const paths = [...stacks].sort((a, b) => b[1] - a[1]).slice(0, 4);
  return `${count} samples: ${top.map(([k, v]) => `${k} ${v}`).join(', ')}; stacks: ${paths.map(([k, v]) => `[${v}] ${k}`).join(' | ')}`;
}

// DIAG: the page's long tasks from 1.5 s before the server's finish to `after` ms after it, as
// start+duration in ms after the finish.
async function printLongTasks(page, finishedAt, after) {
  const longs = await page.evaluate(() => window.__long);
  console.log(
    '  long tasks: ' +
      longs
        .filter(([at]) => at > finishedAt - 1500 && at < finishedAt + after)
        .map(([at, d]) => `${Math.round(at - finishedAt)}+${Math.round(d)}`)
        .join(' '),
  );
}

const fmt = (ms) => (Number.isFinite(ms) ? `${Math.round(ms)} ms` : 'never');
const mb = (bytes) => `${(bytes / 1e6).toFixed(2)} MB`;
const browser = await launchBrowser();
const all = Object.fromEntries(builds.map((b) => [b.name, []]));
const describeTwo = (r) =>
  r.runs
    .map(
      (x) =>
        `${x.title} ${Object.entries(x.lags)
          .map(([w, ms]) => `${w} ${fmt(ms)}`)
          .join(', ')}${x.together ? ' (one frame)' : ' (not one frame)'}`,
    )
    .join('; ');
if (stopForm) {
  const forms = [
    ['stop', true],
    ['no stop', false],
  ];
  const byForm = Object.fromEntries(builds.flatMap((b) => forms.map(([f]) => [`${b.name} ${f}`, []])));
  try {
    for (let i = 1; i <= rounds; i++) {
      for (const build of builds) {
        // the form that goes first alternates round by round
        for (const [form, stop] of i % 2 ? forms : [...forms].reverse()) {
          const r = await stopRuns(browser, build, stop);
          byForm[`${build.name} ${form}`].push(r);
          const lags = Object.entries(r.lags)
            .map(([w, ms]) => `${w} ${fmt(ms)}`)
            .join(', ');
          const how = stop ? ` (stopped by its ${r.stoppedBy} ${fmt(r.stopBefore)} before the finish)` : '';
          console.log(`round ${i} ${build.name} ${form}${how}: ${lags} [${r.path}]; load ${r.load}`);
        }
      }
    }
  } finally {
    await browser.close();
  }
  for (const build of builds)
    for (const [form] of forms) {
      const rs = byForm[`${build.name} ${form}`];
      const per = Object.keys(rs[0]?.lags ?? {})
        .map((w) => {
          const xs = rs.map((r) => r.lags[w]);
          return `${w} median ${fmt(median(xs))} (${xs.map(fmt).join(' / ')})`;
        })
        .join('; ');
      console.log(
        `${build.name} (${build.zub}), ${form}, ${setsid ? 'setsid' : 'from a shell'}, ${spinners} spinners, ${rs.length} rounds, load ${rs.map((r) => r.load).join(', ')}: ${per}`,
      );
    }
  process.exit(0);
}
if (two) {
  try {
    for (let i = 1; i <= rounds; i++) {
      for (const build of builds) {
        const r = await twoRuns(browser, build);
        all[build.name].push(r);
        console.log(`round ${i} ${build.name} (two runs): ${describeTwo(r)}; load ${r.load}`);
      }
    }
  } finally {
    await browser.close();
  }
  for (const build of builds) {
    const rs = all[build.name];
    const lags = rs.flatMap((r) => r.runs.flatMap((x) => Object.values(x.lags)));
    const inTime = rs.flatMap((r) => r.runs).filter((x) => Object.values(x.lags).every((ms) => ms <= 3000) && x.together).length;
    console.log(
      `${build.name} (${build.zub}), two runs, ${spinners} spinners, ${rounds} rounds, load ${rs.map((r) => r.load).join(', ')}: ` +
        `end shown after the server's finish median ${fmt(median(lags))}, worst ${fmt(Math.max(...lags))}; ` +
        `${inTime} of ${rs.length * TWO.length} runs shown everywhere in one frame within 3 s (goal: all)`,
    );
  }
  process.exit(0);
}
try {
  for (let i = 1; i <= rounds; i++) {
    for (const build of builds) {
      const r = await round(browser, build);
      all[build.name].push(r);
      console.log(
        `round ${i} ${build.name}: click median ${fmt(median(r.clicks))}, worst ${fmt(Math.max(...r.clicks))} of ${r.clicks.length}; ` +
          `end shown ${fmt(r.endLag)} after the server's finish${r.resultOk ? '' : ' (without its result)'} [${r.path}]; ` +
          `records read ${mb(r.recordBytes.json)} (${mb(r.recordBytes.sent)} sent, ${r.recordBytes.reads} reads); longest task ${fmt(r.longest)}; ` +
          `another run's start shown ${fmt(r.other.start)}, its end ${fmt(r.other.end)} after the server's; ` +
          `log then ${r.log.count} of ${r.log.stored} entries, ${r.log.lastLine ? 'ending with' : `NOT ending with (${JSON.stringify(r.log.tail?.slice(-3))})`} the run's last line` +
          `${r.log.behind ? ' (the panel said it was behind meanwhile)' : ''}; load ${r.load}`,
      );
    }
  }
} finally {
  await browser.close();
}
for (const build of builds) {
  const rs = all[build.name];
  const clicks = rs.flatMap((r) => r.clicks);
  const ends = rs.map((r) => r.endLag);
  const inTime = rs.filter((r) => r.endLag <= 3000 && r.resultOk).length;
  const logEnds = rs.filter((r) => r.log.lastLine).length;
  const longest = rs.map((r) => r.longest);
  const others = rs.flatMap((r) => [r.other.start, r.other.end]);
  console.log(
    `${build.name} (${build.zub}), ${setsid ? 'setsid' : 'from a shell'}, ${spinners} spinners, ${rounds} rounds, load ${rs.map((r) => r.load).join(', ')}: ` +
      `records read per run ${rs.map((r) => mb(r.recordBytes.json)).join(' / ')} (sent ${rs.map((r) => mb(r.recordBytes.sent)).join(' / ')}; goal: at most 3 MB); ` +
      `longest main-thread task ${longest.map(fmt).join(' / ')} (goal: none over 500 ms); ` +
      `another run's start / end shown after the server's ${rs.map((r) => `${fmt(r.other.start)} / ${fmt(r.other.end)}`).join(', ')}, ` +
      `worst ${fmt(Math.max(...others))}, ${others.filter((ms) => ms <= 500).length} of ${others.length} within 500 ms (goal: all); ` +
      `click median ${fmt(median(clicks))} (per round ${rs.map((r) => fmt(median(r.clicks))).join(' / ')}), worst ${fmt(Math.max(...clicks))} ` +
      `(goals 200 ms / 1 s); end shown after the server's finish ${ends.map((e) => (Number.isFinite(e) ? `${(e / 1000).toFixed(1)} s` : 'never')).join(' / ')}, ` +
      `${inTime} of ${rs.length} within 3 s with the result (goal: all); ` +
      `the panel's log at 已完成 ended with the run's last line in ${logEnds} of ${rs.length} rounds (goal: all)`,
  );
}
