// Sessions tab benchmark: how long the web UI's "Session 管理" tab takes from the click to its
// first page of sessions and its statistics drawn, on the session benchmark's fixture (about
// 250 MB of transcripts, written once by session_fixture.py). Goal: within 1 s of opening.
//
//   node bench/ui_sessions_bench.mjs [path/to/zub]      (default: build-bench/zub)
//
// The fixture is shared with session_bench.sh (FIXTURE=folder to choose another). Runs with
// Debian's chromium through the browser tests' harness; prints one line per opening.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, freePort, launchBrowser } from '../web/browser-tests/harness.mjs';

const here = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const zub = path.resolve(process.argv[2] ?? path.join(here, 'build-bench/zub'));
const fixture = path.resolve(process.env.FIXTURE ?? path.join(here, 'build-bench/session-home'));
if (!fs.existsSync(zub)) {
  console.error(`ui_sessions_bench: no zub executable at ${zub}`);
  process.exit(1);
}
if (!fs.existsSync(path.join(fixture, '.fixture-done'))) {
  fs.rmSync(fixture, { recursive: true, force: true });
  console.log(`ui_sessions_bench: writing the fixture into ${fixture}`);
  execFileSync('python3', [path.join(here, 'bench/session_fixture.py'), fixture], { stdio: 'inherit' });
  fs.writeFileSync(path.join(fixture, '.fixture-done'), '');
}
fs.rmSync(path.join(fixture, '.zub'), { recursive: true, force: true });

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const server = spawn(zub, ['server', 'start', '--port', String(port)], { env: { ...process.env, HOME: fixture }, stdio: 'ignore' });
console.log('start mode: started from a shell');
let browser;
try {
  await eventually(async () => (await fetch(`${base}/xyz/version`)).ok, { timeout: 30000, what: 'the server' });
  browser = await launchBrowser();
  const times = [];
  for (let i = 0; i < 4; i++) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.getByText('我的任务').first().waitFor();
    await page.getByRole('button', { name: '配置管理' }).click();
    await page.getByRole('tab', { name: 'Session 管理' }).waitFor();
    // Timed inside the page: from the click event to the frame that shows the first rows, and
    // to the one that shows the statistics as well.
    await page.evaluate(() => {
      const w = window;
      document.addEventListener('click', (e) => (w.__t0 = e.timeStamp), { capture: true, once: true });
      const check = () => {
        if (w.__rows === undefined && document.querySelector('.session-row')) w.__rows = performance.now();
        const stats = document.querySelectorAll('.stat-value');
        if (w.__all === undefined && w.__rows !== undefined && stats.length && ![...stats].some((x) => x.textContent === '…')) w.__all = performance.now();
        if (w.__all === undefined) requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
    await page.getByRole('tab', { name: 'Session 管理' }).click();
    await page.locator('.session-row').first().waitFor({ timeout: 60000 });
    const [rows, all] = await eventually(
      () => page.evaluate(() => (window.__all === undefined ? null : [window.__rows - window.__t0, window.__all - window.__t0].map(Math.round))),
      { timeout: 60000, what: 'statistics' },
    );
    const total = await page.locator('.pager .muted').first().textContent();
    const requests = await page.evaluate(() =>
      performance.getEntriesByType('resource').filter((e) => e.name.includes('/xyz/sessions')).map((e) => `${new URL(e.name).pathname} ${Math.round(e.duration)} ms`));
    console.log(`opening ${i + 1}${i === 0 ? ' (first, server cold)' : ''}: first page ${rows} ms, page and statistics ${all} ms (${total.trim()}; requests: ${requests.join(', ')})`);
    times.push(all);
    await context.close();
  }
  const warm = times.slice(1).sort((a, b) => a - b);
  console.log(`sessions tab: median warm ${warm[1]} ms, first ${times[0]} ms (goal 1000 ms)`);
} finally {
  await browser?.close();
  server.kill('SIGTERM');
  fs.rmSync(path.join(fixture, '.zub'), { recursive: true, force: true });
}
