import { afterEach, describe, expect, it, vi } from 'vitest';
import { fetchRecordPage, readRecords, readRun } from './records';

const rec = (id: number, session: string | null) => ({ id, todo_id: 1, status: 'success', logs: '[]', started_at: '', session_id: session });
const ok = (data: unknown) => new Response(JSON.stringify({ code: 0, data }), { status: 200 });

describe('a page of records', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('looks the sessions up together and appends only records not on the page', async () => {
    const sessions: Record<string, unknown[]> = { s1: [rec(1, 's1'), rec(9, 's1')], s2: [rec(2, 's2')], s3: [rec(3, 's3'), rec(8, 's3')] };
    const waiting: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    vi.stubGlobal('fetch', (url: string) => {
      // each look-up asks for no log
      expect(url).toMatch(/[?&]log_tail=0$/);
      if (url.startsWith('/xyz/execution-records?'))
        return Promise.resolve(ok({ records: [rec(1, 's1'), rec(2, 's2'), rec(3, 's3'), rec(4, null)], total: 12 }));
      const sid = decodeURIComponent(url.split('/').pop()!.split('?')[0]);
      inFlight++;
      most = Math.max(most, inFlight);
      return new Promise<Response>((resolve) => {
        waiting.push(() => {
          inFlight--;
          resolve(sid === 's2' ? new Response('down', { status: 500 }) : ok(sessions[sid]));
        });
        // answer once every look-up of the page has gone out
        if (waiting.length === 3) for (const w of waiting) w();
        else setTimeout(() => waiting.length < 3 && waiting.splice(0).forEach((w) => w()), 50);
      });
    });
    const page = await fetchRecordPage(1, 2, 5, true);
    expect(most).toBe(3);
    expect(page.records.map((r) => r.id)).toEqual([1, 2, 3, 4, 9, 8]);
    expect(page.total).toBe(12);
  });

  it.each([
    { name: 'an automatic reload', byHand: false, total: 9 },
    { name: 'a page holding every record of the todo', byHand: true, total: 2 },
  ])('$name asks for the page alone', async ({ byHand, total }) => {
    const urls: string[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      urls.push(url);
      return Promise.resolve(ok({ records: [rec(1, 's1'), rec(2, 's2')], total }));
    });
    await fetchRecordPage(7, 1, 5, byHand);
    expect(urls).toEqual(['/xyz/execution-records?todo_id=7&page=1&limit=5&log_tail=0']);
  });
});

// The server as `log_tail` makes it answer: a record of `count` entries whose log it holds, of
// which an answer carries the last `log_tail` and the count of all.
describe('reads bounded by what the page draws', () => {
  afterEach(() => vi.unstubAllGlobals());
  const entry = (n: number) => ({ timestamp: '', type: 'text', content: `line ${n}` });
  const serve = (records: { id: number; status: string; task_id: string; result?: string; count: number }[]) => {
    const urls: string[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      urls.push(url);
      const u = new URL(url, 'http://x');
      const tail = Number(u.searchParams.get('log_tail') ?? Infinity);
      const shaped = (r: (typeof records)[number]) => {
        const n = Math.min(r.count, tail);
        const logs = JSON.stringify(Array.from({ length: n }, (_, i) => entry(r.count - n + i + 1)));
        return { id: r.id, todo_id: 1, status: r.status, logs, log_count: r.count, task_id: r.task_id, result: r.result ?? null, started_at: '' };
      };
      const byId = /^\/xyz\/execution-records\/(\d+)$/.exec(u.pathname);
      if (byId) return Promise.resolve(ok(shaped(records.find((r) => r.id === Number(byId[1]))!)));
      if (u.pathname === '/xyz/execution-records/running') return Promise.resolve(ok(records.filter((r) => r.status === 'running').map(shaped)));
      return Promise.resolve(ok({ records: records.map(shaped), total: records.length }));
    });
    return urls;
  };

  it("a run's end is read with the panel's last entries and the count of all, or without its log; a running record without its log", async () => {
    const urls = serve([
      { id: 1, status: 'success', task_id: 'a', result: '好', count: 100000 },
      { id: 2, status: 'running', task_id: 'b', count: 70000 },
    ]);
    const end = await readRun({ taskId: 'a', todoId: 1, recordId: 1 }, true);
    expect(end).toMatchObject({ running: false, success: true, result: '好', logCount: 100000 });
    expect(end && !end.running && end.logs).toHaveLength(5000);
    expect(end && !end.running && end.logs.at(-1)?.content).toBe('line 100000');
    expect(await readRun({ taskId: 'b', todoId: 1, recordId: 2 }, true)).toEqual({ recordId: 2, running: true });
    expect(await readRun({ taskId: 'a', todoId: 1 }, true)).toMatchObject({ recordId: 1, running: false, logCount: 100000 });
    expect(await readRun({ taskId: 'a', todoId: 1 }, false)).toMatchObject({ recordId: 1, running: false, success: true });
    expect(await readRun({ taskId: 'x', todoId: 1 }, true)).toBeNull();
    expect(urls).toEqual([
      '/xyz/execution-records/1?log_tail=5000',
      '/xyz/execution-records/2?log_tail=5000',
      '/xyz/execution-records?todo_id=1&page=1&limit=20&log_tail=0',
      '/xyz/execution-records/1?log_tail=5000',
      '/xyz/execution-records?todo_id=1&page=1&limit=20&log_tail=0',
      '/xyz/execution-records?todo_id=1&page=1&limit=20&log_tail=0',
    ]);
  });

  it('a page of records and the running list carry no log; a run the page shows running that the page says ended brings its tail', async () => {
    const urls = serve([
      { id: 1, status: 'failed', task_id: 'a', result: '坏', count: 12 },
      { id: 2, status: 'running', task_id: 'b', count: 70000 },
      { id: 3, status: 'success', task_id: 'c', count: 9 },
    ]);
    const page = (await readRecords({ kind: 'page', todoId: 1, page: 1, limit: 5, withSessions: false, logsOf: ['a', 'b'] })) as Awaited<
      ReturnType<typeof readRecords>
    > & { records: { logs: string }[]; logs?: Record<string, { logCount: number; logs: unknown[] }> };
    expect(page.records.map((r) => r.logs)).toEqual(['[]', '[]', '[]']);
    expect(Object.keys(page.logs ?? {})).toEqual(['a']);
    expect(page.logs?.a).toMatchObject({ logCount: 12 });
    expect(page.logs?.a.logs).toHaveLength(12);
    await readRecords({ kind: 'running' });
    expect(urls).toEqual([
      '/xyz/execution-records?todo_id=1&page=1&limit=5&log_tail=0',
      '/xyz/execution-records/1?log_tail=5000',
      '/xyz/execution-records/running?log_tail=0',
    ]);
  });
});
