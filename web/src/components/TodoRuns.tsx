// A todo's runs, a page at a time: the totals, the runs grouped by conversation, and the pager.
// It follows the todo: it reloads when one of its runs starts or ends, and when the page has to
// catch up after losing the event stream.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { recordReader } from '../lib/recordReader';
import { runningOf, store } from '../lib/store';
import { errorText, toast, toastError, useNow, useStore } from '../lib/hooks';
import { groupBySession } from '../lib/grouping';
import { formatCost, formatNumber } from '../lib/format';
import type { ExecutionRecord, ExecutionSummary, Todo } from '../lib/types';
import { ListState } from './ListState';
import { RecordCard } from './RecordCard';
import { ResumeDialog } from './TodoDialogs';

const PAGE_SIZES = [5, 10, 20];

export function TodoRuns(props: { todo: Todo; onExecute: () => void }) {
  const { todo } = props;
  const todoId = todo.id;
  const records = useStore((s) => s.executionRecords[todoId]);
  const runningHere = useStore((s) => runningOf(s, todoId).length);
  const reloadTick = useStore((s) => s.reloadTick);
  const connected = useStore((s) => s.connected);
  const [page, setPage] = useState(1);
  const [limit, setLimit] = useState(5);
  const [total, setTotal] = useState(0);
  const [summary, setSummary] = useState<ExecutionSummary | null>(null);
  // the last load's failure; `byHand`: a page the user asked for, whose records are not shown
  const [error, setError] = useState<{ text: string; byHand: boolean } | null>(null);
  const [resuming, setResuming] = useState<ExecutionRecord | null>(null);
  const hasRunning = (records ?? []).some((r) => r.status === 'running');
  const now = useNow(1000, hasRunning);

  // A page of runs is read without its logs, and loads never pile up all the same (a busy
  // server answers slowly): while one for this todo is on its way, the reloads asked meanwhile
  // become one that follows it (a page turned by hand, or another todo, goes at once). Only
  // the latest load's answer for the todo on screen is shown, so an answer that arrives late
  // never puts an older list back.
  const shownTodo = useRef(todoId);
  shownTodo.current = todoId;
  const latest = useRef(0);
  // the latest load's read: a later load cancels it, as its answer would not be shown
  const reading = useRef<AbortController | null>(null);
  const inFlight = useRef(new Map<number, number>());
  const queued = useRef(new Map<number, () => void>());
  const load = useCallback(
    async (p: number, l: number, byHand: boolean) => {
      const going = () => inFlight.current.get(todoId) ?? 0;
      if (!byHand && going() > 0) {
        queued.current.set(todoId, () => void load(p, l, false));
        return;
      }
      const ticket = ++latest.current;
      const current = () => ticket === latest.current && shownTodo.current === todoId;
      reading.current?.abort();
      const stop = new AbortController();
      reading.current = stop;
      inFlight.current.set(todoId, going() + 1);
      setError(null);
      try {
        const res = await recordReader.page(todoId, p, l, byHand, runningOf(store.get(), todoId), stop.signal);
        if (current()) {
          setTotal(res.total);
          // marked for the browser tests, which report how the page learnt of an end
          for (const r of res.records)
            if (r.task_id && r.status !== 'running' && store.get().runs[r.task_id]?.status === 'running')
              performance.mark('zub:end-records', { detail: { todoId, taskId: r.task_id } });
          store.dispatch({ type: 'SET_EXECUTION_RECORDS', todoId, records: res.records, logs: res.logs });
        }
      } catch (e) {
        if (current()) setError({ text: errorText(e), byHand });
      } finally {
        inFlight.current.set(todoId, going() - 1);
      }
      if (current()) {
        api.getSummary(todoId).then(
          (s) => current() && setSummary(s),
          () => current() && setSummary(null),
        );
      }
      const next = going() === 0 ? queued.current.get(todoId) : undefined;
      if (next) {
        queued.current.delete(todoId);
        if (shownTodo.current === todoId) next();
      }
    },
    [todoId],
  );

  // a page left is not read on
  useEffect(() => () => reading.current?.abort(), []);

  // One load for each change: another todo shown (from its first page), one of its runs started
  // or ended, or the page catching up.
  const loadedFor = useRef<number | null>(null);
  useEffect(() => {
    if (loadedFor.current !== todoId) {
      loadedFor.current = todoId;
      setPage(1);
      setSummary(null);
      void load(1, limit, false);
    } else {
      void load(page, limit, false);
    }
  }, [todoId, todo.status, runningHere, reloadTick]);

  const groups = useMemo(() => groupBySession(records ?? []), [records]);

  const stop = async (r: ExecutionRecord) => {
    try {
      await api.stop(r.id);
      if (r.task_id) store.dispatch({ type: 'STOPPED_HERE', taskId: r.task_id });
      toast('已发送停止指令');
      await load(page, limit, false);
    } catch (e) {
      toastError(e);
    }
  };
  const turn = (p: number, l: number) => {
    setPage(p);
    setLimit(l);
    void load(p, l, true);
  };

  return (
    <>
      {summary && <RunSummary summary={summary} />}
      <div class="section-head">
        <h3>执行记录</h3>
        <span class="muted small">共 {total} 条</span>
      </div>
      <ListState
        // A reload that failed (the server away a moment) leaves the runs the store holds on
        // screen: they take every end the page learns in the same frame as the other places that
        // show the run, where an error drawn in their place would hold the list back until the
        // next load. A page asked for by hand that failed shows why instead.
        state={{ loading: records === undefined, error: error?.text ?? null, data: error?.byHand ? null : (records ?? null) }}
        empty={records?.length === 0}
        emptyText="还没有执行记录。"
        emptyAction={
          <button class="btn primary" onClick={props.onExecute} disabled={!connected} title={connected ? undefined : '连接已断开'}>
            执行
          </button>
        }
        onRetry={() => load(page, limit, true)}
      >
        <div class="records">
          {groups.map((g) => (
            <div key={g.sessionId ?? `r${g.records[0].id}`} class={`record-group${g.records.length > 1 ? ' multi' : ''}`}>
              {g.sessionId && g.records.length > 1 && <div class="group-label mono muted small">session {g.sessionId}</div>}
              {g.records.map((r) => (
                <RecordCard key={r.id} record={r} todo={todo} now={now} onStop={stop} onResume={setResuming} />
              ))}
            </div>
          ))}
        </div>
      </ListState>
      {total > 0 && <RecordPager page={page} pages={Math.max(1, Math.ceil(total / limit))} limit={limit} onTurn={turn} />}
      {resuming && <ResumeDialog todo={todo} record={resuming} onClose={() => setResuming(null)} onDone={() => setResuming(null)} />}
    </>
  );
}

// The totals over every run of the todo.
function RunSummary(props: { summary: ExecutionSummary }) {
  const { summary } = props;
  return (
    <div class="summary-row">
      <div class="stat">
        <span class="stat-label">执行</span>
        <span class="stat-value">{summary.total_executions}</span>
      </div>
      <div class="stat">
        <span class="stat-label">成功</span>
        <span class={`stat-value${summary.success_count > 0 ? ' ok' : ''}`}>{summary.success_count}</span>
      </div>
      <div class="stat">
        <span class="stat-label">失败</span>
        <span class={`stat-value${summary.failed_count > 0 ? ' bad' : ''}`}>{summary.failed_count}</span>
      </div>
      <div class="stat">
        <span class="stat-label">Tokens 入/出</span>
        <span class="stat-value mono">
          {formatNumber(summary.total_input_tokens)} / {formatNumber(summary.total_output_tokens)}
        </span>
      </div>
      <div class="stat">
        <span class="stat-label">费用</span>
        <span class="stat-value mono">{formatCost(summary.total_cost_usd)}</span>
      </div>
    </div>
  );
}

// Previous / next page and the page size; a new size starts again from the first page.
function RecordPager(props: { page: number; pages: number; limit: number; onTurn: (page: number, limit: number) => void }) {
  const { page, pages, limit, onTurn } = props;
  return (
    <div class="pager">
      <button class="btn small" disabled={page <= 1} onClick={() => onTurn(page - 1, limit)}>
        上一页
      </button>
      <span class="muted small">
        {page} / {pages}
      </span>
      <button class="btn small" disabled={page >= pages} onClick={() => onTurn(page + 1, limit)}>
        下一页
      </button>
      <select class="input compact" aria-label="每页条数" value={limit} onChange={(e) => onTurn(1, Number(e.currentTarget.value))}>
        {PAGE_SIZES.map((n) => (
          <option key={n} value={n}>
            {n} 条/页
          </option>
        ))}
      </select>
    </div>
  );
}
