// Helpers of the browser tests: a real zub server under a temporary HOME with the fake agent as
// the Claude Code program, Debian's chromium through playwright-core, and a tiny test runner
// that prints "N passed, N failed".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// `n` processes that spin on a core each, for a test on a busy machine; stop() ends them, and
// each ends by itself after 3 minutes should the runner die first.
export function spin(n) {
  const children = Array.from({ length: n }, () => spawn('timeout', ['-s', 'KILL', '180', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  return {
    stop() {
      // TERM: timeout passes it on to its shell (a KILL would end timeout alone)
      for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

// The zub server under a HOME of its own; restartable on the same port and HOME.
export class Server {
  // `setsid`: the server leads a session of its own (as under a service); else it stays in this
  // process's session, as started from a shell
  constructor({ zub, fakeAgent, env = {}, setsid = false }) {
    this.zub = zub;
    this.env = env;
    this.setsid = setsid;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'zub-ui-'));
    this.bin = path.join(this.home, 'bin');
    fs.mkdirSync(this.bin);
    fs.symlinkSync(fakeAgent, path.join(this.bin, 'claude'));
    this.record = path.join(this.home, 'fake-runs.jsonl');
    this.child = null;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const env = { ...process.env, ...this.env, HOME: this.home, PATH: `${this.bin}:${process.env.PATH}`, ZUB_FAKE_RECORD: this.record, NO_COLOR: '1' };
    const log = fs.openSync(path.join(this.home, 'server.log'), 'a');
    this.child = spawn(this.zub, ['server', 'start', '--port', String(this.port)], { env, cwd: this.home, stdio: ['ignore', log, log], detached: this.setsid });
    this.exited = new Promise((r) => this.child.once('exit', r));
    await eventually(async () => (await fetch(`${this.base}/xyz/version`)).ok, { timeout: 30000, what: 'the server' });
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGKILL');
    await this.exited;
    this.child = null;
  }

  // A file a run waits for (the fake agent's `until`, or a script's `wait` step): the run goes
  // on until the test opens the gate. Each name is a gate of its own.
  gate(name) {
    const file = path.join(this.home, `gate-${name}`);
    return { file, until: `until=${file}`, open: () => fs.writeFileSync(file, '') };
  }

  // Agents of the runs so far (their process groups), from the fake agent's record file.
  runs() {
    if (!fs.existsSync(this.record)) return [];
    return fs
      .readFileSync(this.record, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }

  killAgents() {
    // A program run without a group of its own (the executor test's "--version" run) recorded
    // the server's group, which is this runner's own: never signal that one.
    const own = ownProcessGroup();
    for (const r of this.runs()) {
      if (!(r.pgid > 1) || r.pgid === own) continue;
      try {
        process.kill(-r.pgid, 'SIGKILL');
      } catch {
        // gone already
      }
    }
  }

  async cleanup() {
    await this.stop();
    this.killAgents();
    fs.rmSync(this.home, { recursive: true, force: true });
  }

  async api(method, p, body) {
    const res = await fetch(this.base + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.code !== 0) throw new Error(`${method} ${p}: ${json.message}`);
    return json.data;
  }
}

function ownProcessGroup() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

// The fake open platform (tests/fakes/fake_open_platform) on a free port: the chat platform's
// accounts endpoint (bot registration), tokens and bot information; switches script its answers.
export class FakePlatform {
  constructor(bin) {
    this.bin = bin;
  }
  async start() {
    this.child = spawn(this.bin, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    this.exited = new Promise((r) => this.child.once('exit', r));
    let out = '';
    this.port = await new Promise((resolve, reject) => {
      this.child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/plain (\d+)/);
        if (m) resolve(Number(m[1]));
      });
      this.child.once('exit', () => reject(new Error(`fake platform ended: ${out}`)));
    });
  }
  get base() {
    return `http://127.0.0.1:${this.port}`;
  }
  async set(name, value) {
    const res = await fetch(`${this.base}/_fake/switch`, { method: 'POST', body: JSON.stringify({ name, value }) });
    if (!res.ok) throw new Error(`switch ${name}: HTTP ${res.status}`);
  }
  async stop() {
    if (!this.child) return;
    this.child.kill('SIGKILL');
    await this.exited;
    this.child = null;
  }
}

export function groupAlive(pgid) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(rest[2]) === pgid && rest[0] !== 'Z' && rest[0] !== 'X') return true;
  }
  return false;
}

export async function launchBrowser(executablePath = '/usr/bin/chromium') {
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_FLAGS });
}

// A page that records page errors, console errors and every request that leaves 127.0.0.1.
export async function openPage(browser, server, { width = 1440, height = 900, theme } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  const page = await context.newPage();
  page.errors = [];
  page.offsite = [];
  page.requests = [];
  page.badAssets = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('request', (req) => {
    page.requests.push(req.url());
    const u = new URL(req.url());
    if (!['data:', 'blob:'].includes(u.protocol) && u.hostname !== '127.0.0.1') page.offsite.push(req.url());
  });
  page.on('response', (res) => {
    if (new URL(res.url()).pathname.startsWith('/assets/') && res.status() !== 200) page.badAssets.push(`${res.status()} ${res.url()}`);
  });
  if (theme) await context.addInitScript((t) => localStorage.setItem('app_theme', t), theme);
  await page.goto(server.base + '/');
  await page.getByText('我的任务').first().waitFor();
  return page;
}

// The tests of one run. A test added with `goal` prints the figure of a speed goal, so it is meant to
// run against the optimised server: `part` "goals" keeps only those, "rest" only the others, and
// no part keeps every test.
export class Runner {
  constructor(only, part) {
    if (part && part !== 'goals' && part !== 'rest') throw new Error(`--part is "goals" or "rest", not "${part}"`);
    this.only = only;
    this.part = part;
    this.tests = [];
    this.notes = [];
  }
  test(name, fn, goal = false) {
    // --only takes one part of a name, or several separated by "|"
    if (this.only && !this.only.split('|').some((part) => name.includes(part))) return;
    if ((this.part === 'goals' && !goal) || (this.part === 'rest' && goal)) return;
    this.tests.push({ name, fn });
  }
  // a test that prints the figure of a speed goal
  goal(name, fn) {
    this.test(name, fn, true);
  }
  note(line) {
    this.notes.push(line);
    console.log(`# ${line}`);
  }
  async run(onFailure) {
    let passed = 0;
    let failed = 0;
    for (const t of this.tests) {
      const started = Date.now();
      try {
        await t.fn();
        passed++;
        console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${t.name}: ${e && e.stack ? e.stack : e}`);
        await onFailure?.(t.name).catch(() => {});
      }
    }
    return { passed, failed };
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// A TCP proxy in front of the server that the page is opened through (its `base`), so a test
// can hold what the server sends on the page's event stream: `holdNextStream()` holds every
// byte the server sends on the next /xyz/events connection; `releaseFirstFrame(ms)` then gives
// the page the upgrade answer and the first frame (the Sync the server made when the page
// connected), drops the rest, and cuts the connection `ms` later (the page then connects
// again, through the proxy as usual). `cutStreams()` cuts every open event-stream connection.
// `holdStreamRequests()` keeps the page's /xyz/events requests from the server (the page is
// still connecting) until `releaseStreamRequests()`: the server subscribes the page only then.
export class StreamProxy {
  constructor(server) {
    this.server = server;
    this.streams = new Set();
    this.holdNext = false;
    this.held = null;
    this.requestsHeld = null;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    this.port = await freePort();
    this.listener = net.createServer((client) => this.connect(client));
    await new Promise((r) => this.listener.listen(this.port, '127.0.0.1', r));
  }

  connect(client) {
    const upstream = net.connect(this.server.port, '127.0.0.1');
    const conn = { client, upstream, hold: null };
    const end = () => {
      client.destroy();
      upstream.destroy();
      this.streams.delete(conn);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    let first = true;
    let waiting = null;
    client.on('data', (d) => {
      if (first && d.toString('latin1').startsWith('GET /xyz/events')) {
        this.streams.add(conn);
        if (this.holdNext) {
          this.holdNext = false;
          conn.hold = [];
          this.held = conn;
        }
        if (this.requestsHeld) {
          waiting = [];
          this.requestsHeld.push(() => {
            for (const part of waiting) upstream.write(part);
            waiting = null;
          });
        }
      }
      first = false;
      if (waiting) waiting.push(d);
      else upstream.write(d);
    });
    upstream.on('data', (d) => {
      if (conn.hold) conn.hold.push(d);
      else if (!conn.dropping) client.write(d);
    });
  }

  holdNextStream() {
    this.holdNext = true;
  }

  holdStreamRequests() {
    this.requestsHeld ??= [];
  }

  releaseStreamRequests() {
    const held = this.requestsHeld ?? [];
    this.requestsHeld = null;
    for (const go of held) go();
    return held.length;
  }

  cutStreams() {
    for (const c of [...this.streams]) {
      c.client.destroy();
      c.upstream.destroy();
    }
  }

  // Whether the held connection's first frame (the Sync the server made when the page connected)
  // has all come.
  hasFirstFrame() {
    try {
      this.firstFrame();
      return true;
    } catch {
      return false;
    }
  }

  // Where the held connection's first frame ends, and where its text begins and ends; throws
  // when it has not all come yet.
  firstFrame() {
    const conn = this.held;
    if (!conn) throw new Error('no event stream held');
    const bytes = Buffer.concat(conn.hold);
    const head = bytes.indexOf('\r\n\r\n');
    if (head < 0) throw new Error('the upgrade answer has not come');
    const at = head + 4;
    if (bytes.length < at + 2) throw new Error('no frame yet');
    let len = bytes[at + 1] & 0x7f;
    let start = at + 2;
    if (len === 126) {
      len = bytes.readUInt16BE(at + 2);
      start = at + 4;
    } else if (len === 127) {
      len = Number(bytes.readBigUInt64BE(at + 2));
      start = at + 10;
    }
    if (bytes.length < start + len) throw new Error('the first frame has not all come');
    return { bytes, start, end: start + len };
  }

  // The upgrade answer and the first WebSocket frame of the held connection, as sent; throws
  // when they have not all come yet.
  releaseFirstFrame(cutAfterMs) {
    const conn = this.held;
    const { bytes, start, end } = this.firstFrame();
    conn.hold = null;
    conn.dropping = true;
    this.held = null;
    conn.client.write(bytes.subarray(0, end));
    setTimeout(() => {
      conn.client.destroy();
      conn.upstream.destroy();
    }, cutAfterMs);
    return bytes.subarray(start, end).toString('utf8');
  }

  async stop() {
    this.cutStreams();
    await new Promise((r) => this.listener.close(r));
  }
}
