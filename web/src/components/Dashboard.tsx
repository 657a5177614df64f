import { useMemo, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { executorLabel, formatCost, formatDuration, formatNumber, localTime, relativeTime } from '../lib/format';
import type { DashboardStats, FeishuMessageStats } from '../lib/types';
import { StatusBadge } from './StatusDot';
import { LineChart } from './Chart';
import { useLoad, useStore } from '../lib/hooks';
import { ListState } from './ListState';

export const RANGES: { label: string; hours: number }[] = [
  { label: '5小时', hours: 5 },
  { label: '7天', hours: 168 },
  { label: '14天', hours: 336 },
  { label: '30天', hours: 720 },
];

// The statistics' windows end now and count whole hours: a custom range is the whole hours from
// the start of the chosen day (local time) until now, so it never reaches into the day before
// (only in the first hour of today, when the window is the last hour); at least one. Null when
// the date is missing, does not parse, or lies after today.
export function hoursSince(from: string, now = Date.now()): number | null {
  const start = Date.parse(`${from}T00:00:00`);
  if (Number.isNaN(start) || start > now) return null;
  return Math.max(1, Math.floor((now - start) / 3_600_000));
}

// The date input text (yyyy-mm-dd) of a moment, in local time.
export function dateText(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// Daily rows with every day from the first to the last present, missing days as zeros, so the
// lines read as a time series. With `from` (a custom range's first day) the days start there;
// without it a single day gets the day before, so its line has two points.
export function fillDays<T extends { date: string }>(rows: T[], zero: (date: string) => T, from?: string): T[] {
  if (rows.length === 0) return rows;
  const byDate = new Map(rows.map((r) => [r.date, r]));
  const sorted = [...byDate.keys()].sort();
  const day = 86_400_000;
  let start = Date.parse(`${sorted[0]}T00:00:00Z`);
  const end = Date.parse(`${sorted[sorted.length - 1]}T00:00:00Z`);
  if (Number.isNaN(start) || Number.isNaN(end)) return rows;
  const first = from === undefined ? NaN : Date.parse(`${from}T00:00:00Z`);
  if (!Number.isNaN(first)) start = Math.min(start, first);
  else if (start === end) start -= day;
  const out: T[] = [];
  for (let t = start; t <= end && out.length < 1000; t += day) {
    const d = new Date(t).toISOString().slice(0, 10);
    out.push(byDate.get(d) ?? zero(d));
  }
  return out;
}

export function successRate(success: number, total: number): number {
  return total > 0 ? (success / total) * 100 : 0;
}

// A figure; its tone (a status colour) only when it counts something, never for a zero.
function Stat(props: { label: string; value: string | number; tone?: string; count?: number }) {
  const tone = props.tone && (props.count ?? Number(props.value)) > 0 ? props.tone : '';
  return (
    <div class="stat">
      <span class="stat-label">{props.label}</span>
      <span class={`stat-value ${tone}`}>{props.value}</span>
    </div>
  );
}

function Bars(props: { title: string; rows: { label: string; value: number; color?: string; note?: string }[] }) {
  const max = Math.max(1, ...props.rows.map((r) => r.value));
  return (
    <div class="card">
      <h3>{props.title}</h3>
      {props.rows.length === 0 ? (
        <p class="muted small">暂无数据</p>
      ) : (
        <ul class="bars">
          {props.rows.map((r) => (
            <li key={r.label}>
              <span class="bar-label" title={r.label}>
                {r.label}
              </span>
              <span class="bar-track">
                <span class="bar-fill" style={{ width: `${(r.value / max) * 100}%`, background: r.color }} />
              </span>
              <span class="bar-value mono">{r.note ?? formatNumber(r.value)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The figures, charts and recent runs of one range.
// `from`: the first day of a custom range.
function DashboardBody(props: { stats: DashboardStats; msgs: FeishuMessageStats | null; from?: string }) {
  const { stats, msgs, from } = props;
  const daily = useMemo(() => {
    const d = fillDays(stats.daily_executions ?? [], (date) => ({ date, success: 0, failed: 0 }), from);
    return {
      dates: d.map((x) => x.date),
      series: [
        { label: '成功', values: d.map((x) => x.success), color: '#2f9e44' },
        { label: '失败', values: d.map((x) => x.failed), color: '#e03131' },
      ],
    };
  }, [stats, from]);
  const tokens = useMemo(() => {
    const d = fillDays(
      stats.daily_token_stats ?? [],
      (date) => ({
        date,
        input_tokens: 0,
        output_tokens: 0,
        cache_read_tokens: 0,
        cache_creation_tokens: 0,
        total_cost_usd: 0,
      }),
      from,
    );
    return {
      dates: d.map((x) => x.date),
      series: [
        { label: '输入', values: d.map((x) => x.input_tokens), color: '#4c6ef5' },
        { label: '输出', values: d.map((x) => x.output_tokens), color: '#f08c00' },
        { label: '缓存读', values: d.map((x) => x.cache_read_tokens), color: '#0ca678' },
      ],
    };
  }, [stats, from]);

  return (
    <>
      <div class="stat-grid">
        <Stat label="待执行" value={stats.pending_todos} />
        <Stat label="执行中" value={stats.running_todos} tone="info" />
        <Stat label="已完成" value={stats.completed_todos} tone="ok" />
        <Stat label="失败" value={stats.failed_todos} tone="bad" />
        <Stat label="任务总数" value={stats.total_todos} />
        <Stat label="标签" value={stats.total_tags} />
        <Stat label="定时任务" value={stats.scheduled_todos} />
      </div>
      <div class="stat-grid">
        <Stat label="执行次数" value={formatNumber(stats.total_executions)} />
        <Stat
          label="成功率"
          value={`${successRate(stats.success_executions, stats.total_executions).toFixed(1)}%`}
          tone="ok"
          count={stats.success_executions}
        />
        <Stat label="失败次数" value={formatNumber(stats.failed_executions)} tone="bad" count={stats.failed_executions} />
        <Stat label="平均耗时" value={formatDuration(stats.avg_duration_ms)} />
        <Stat label="总费用" value={formatCost(stats.total_cost_usd)} />
      </div>
      <div class="stat-grid">
        <Stat label="输入 Tokens" value={formatNumber(stats.total_input_tokens)} />
        <Stat label="输出 Tokens" value={formatNumber(stats.total_output_tokens)} />
        <Stat label="缓存读取" value={formatNumber(stats.total_cache_read_tokens)} />
        <Stat label="缓存创建" value={formatNumber(stats.total_cache_creation_tokens)} />
      </div>
      <div class="card-grid">
        <div class="card">
          <h3>每日执行</h3>
          <LineChart dates={daily.dates} series={daily.series} />
        </div>
        <div class="card">
          <h3>每日 Tokens</h3>
          <LineChart dates={tokens.dates} series={tokens.series} />
        </div>
      </div>
      <div class="card-grid">
        <Bars title="按执行器" rows={stats.executor_distribution.map((e) => ({ label: executorLabel(e.executor), value: e.execution_count }))} />
        <Bars title="按标签" rows={stats.tag_distribution.map((t) => ({ label: t.tag_name, value: t.execution_count, color: t.tag_color }))} />
        <Bars title="按模型" rows={stats.model_distribution.map((m) => ({ label: m.model, value: m.count }))} />
        <Bars title="按触发方式" rows={stats.trigger_type_distribution.map((t) => ({ label: t.trigger_type, value: t.count }))} />
        <Bars
          title="执行器平均耗时"
          rows={stats.executor_duration_stats.map((e) => ({
            label: executorLabel(e.executor),
            value: e.avg_duration_ms,
            note: formatDuration(e.avg_duration_ms),
          }))}
        />
        <Bars
          title="模型缓存命中率"
          rows={stats.model_cache_stats.map((m) => ({ label: m.model, value: m.cache_hit_rate, note: `${m.cache_hit_rate.toFixed(1)}%` }))}
        />
      </div>
      <div class="card">
        <h3>最近执行</h3>
        {stats.recent_executions.length === 0 ? (
          <p class="muted small">还没有执行记录。</p>
        ) : (
          <table class="table">
            <thead>
              <tr>
                <th>#</th>
                <th>状态</th>
                <th>执行器</th>
                <th>模型</th>
                <th>开始</th>
                <th>Tokens</th>
              </tr>
            </thead>
            <tbody>
              {stats.recent_executions.map((r) => (
                <tr key={r.id}>
                  <td class="mono">{r.id}</td>
                  <td>
                    <StatusBadge status={r.status} />
                  </td>
                  <td>{executorLabel(r.executor)}</td>
                  <td class="mono small">{r.model ?? ''}</td>
                  <td title={localTime(r.started_at)}>{relativeTime(r.started_at)}</td>
                  <td class="mono small">{r.usage ? `${formatNumber(r.usage.input_tokens)} / ${formatNumber(r.usage.output_tokens)}` : ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div class="card">
        <h3>聊天消息</h3>
        <div class="stat-grid">
          <Stat label="收到" value={formatNumber(msgs?.total_messages)} />
          <Stat label="已处理" value={formatNumber(msgs?.processed)} />
          <Stat label="触发执行" value={formatNumber(msgs?.triggered_todos)} />
        </div>
      </div>
    </>
  );
}

export function Dashboard() {
  const [hours, setHours] = useState(720);
  const [custom, setCustom] = useState(false);
  const [from, setFrom] = useState(() => dateText(Date.now() - 7 * 86_400_000));
  const reloadTick = useStore((s) => s.reloadTick);
  const stats = useLoad(() => api.dashboardStats(hours), [hours, reloadTick]);
  const msgs = useLoad(() => api.messageStats(hours), [hours, reloadTick]);
  const pickStart = (f: string) => {
    setFrom(f);
    const h = hoursSince(f);
    if (h !== null) setHours(h);
  };
  // a start after today asks for nothing: the figures of the range before are not shown under it
  const refused = custom && hoursSince(from) === null;

  return (
    <section class="page dashboard">
      <header class="page-head">
        <h2>仪表盘</h2>
        <div class="seg" role="group" aria-label="时间范围">
          {RANGES.map((r) => (
            <button
              key={r.hours}
              class={!custom && hours === r.hours ? 'active' : ''}
              aria-pressed={!custom && hours === r.hours}
              onClick={() => {
                setCustom(false);
                setHours(r.hours);
              }}
            >
              {r.label}
            </button>
          ))}
          <button
            class={custom ? 'active' : ''}
            aria-pressed={custom}
            onClick={() => {
              setCustom(true);
              pickStart(from);
            }}
          >
            自定义
          </button>
        </div>
        {custom && (
          <div class="row gap small date-range">
            <input
              type="date"
              class="input compact"
              aria-label="开始日期"
              value={from}
              max={dateText(Date.now())}
              onChange={(e) => pickStart(e.currentTarget.value)}
            />
            {refused ? (
              <span class="error-text" role="alert">
                开始日期不能晚于今天
              </span>
            ) : (
              <span class="muted" data-testid="range-text">
                {from} 至今 · 按整小时计，共 {hours} 小时
              </span>
            )}
          </div>
        )}
      </header>
      <div class="page-body">
        {!refused && (
          <ListState
            state={stats}
            empty={false}
            emptyText=""
            onRetry={() => {
              stats.reload();
              msgs.reload();
            }}
          >
            {stats.data && <DashboardBody stats={stats.data} msgs={msgs.data} from={custom ? from : undefined} />}
          </ListState>
        )}
      </div>
    </section>
  );
}
