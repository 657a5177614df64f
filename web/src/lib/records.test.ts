import { afterEach, describe, expect, it, vi } from 'vitest';
import { fetchRecordPage } from './records';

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
      if (url.startsWith('/xyz/execution-records?'))
        return Promise.resolve(ok({ records: [rec(1, 's1'), rec(2, 's2'), rec(3, 's3'), rec(4, null)], total: 12 }));
      const sid = decodeURIComponent(url.split('/').pop()!);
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
    expect(urls).toEqual(['/xyz/execution-records?todo_id=7&page=1&limit=5']);
  });
});
