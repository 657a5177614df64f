// A uPlot chart, the library loaded on first use.
import { useEffect, useRef } from 'preact/hooks';
import type uPlot from 'uplot';

export interface Series {
  label: string;
  values: number[];
  color: string;
}

// The x-axis ticks of a daily chart: the days themselves (never hours of a day), every
// `step`-th one so their labels fit the width, the last day always shown.
export function dayTicks(xs: number[], width: number, labelWidth = 56): number[] {
  if (xs.length === 0) return [];
  const fit = Math.max(2, Math.floor(width / labelWidth));
  const step = Math.max(1, Math.ceil(xs.length / fit));
  const out: number[] = [];
  for (let i = (xs.length - 1) % step; i < xs.length; i += step) out.push(xs[i]);
  return out;
}

export function dayLabel(seconds: number): string {
  return new Date(seconds * 1000).toISOString().slice(5, 10);
}

// A y-axis figure, short enough for the axis: 950, 12.5K, 3.2M.
const COMPACT = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });
export function countLabel(v: number): string {
  return COMPACT.format(v);
}

// The width the y axis needs for its longest label (about 7 px a character, plus the ticks).
export function axisWidth(labels: string[]): number {
  return Math.max(40, 16 + 7 * Math.max(0, ...labels.map((l) => l.length)));
}

export function LineChart(props: { dates: string[]; series: Series[]; height?: number }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let plot: uPlot | null = null;
    let ro: ResizeObserver | null = null;
    let cancelled = false;
    const el = ref.current;
    if (!el || props.dates.length === 0) return;
    Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([mod]) => {
      if (cancelled) return;
      const UPlot = mod.default;
      const styles = getComputedStyle(document.documentElement);
      const axis = styles.getPropertyValue('--text-muted').trim() || '#888';
      const grid = styles.getPropertyValue('--border').trim() || '#eee';
      const xs = props.dates.map((d) => Date.parse(`${d}T00:00:00Z`) / 1000);
      plot = new UPlot(
        {
          width: el.clientWidth || 400,
          height: props.height ?? 180,
          // the legend names the lines; values at the cursor would read "--" until one hovers
          legend: { show: true, live: false },
          cursor: { drag: { x: false, y: false } },
          scales: {
            // counts start at zero
            // a single day sits in the middle of the chart
            x: { time: false, range: (_u, min, max) => (min === max ? [min - 43_200, max + 43_200] : [min, max]) },
            y: { range: (_u, _min, max) => [0, max > 0 ? max * 1.15 : 1] },
          },
          axes: [
            {
              stroke: axis,
              grid: { stroke: grid, width: 1 },
              ticks: { stroke: grid },
              splits: (u) => dayTicks(xs, u.bbox.width / (window.devicePixelRatio || 1)),
              values: (_u, splits) => splits.map(dayLabel),
            },
            {
              stroke: axis,
              grid: { stroke: grid, width: 1 },
              ticks: { stroke: grid },
              values: (_u, splits) => splits.map(countLabel),
              size: (_u, values) => axisWidth(values ?? []),
            },
          ],
          series: [
            { label: '日期', value: (_u, v) => (v == null ? '--' : new Date(v * 1000).toISOString().slice(0, 10)) },
            ...props.series.map((s) => ({ label: s.label, stroke: s.color, width: 2, points: { show: xs.length < 40 } })),
          ],
        },
        [xs, ...props.series.map((s) => s.values)],
        el,
      );
      ro = new ResizeObserver(() => plot?.setSize({ width: el.clientWidth, height: props.height ?? 180 }));
      ro.observe(el);
    });
    return () => {
      cancelled = true;
      ro?.disconnect();
      plot?.destroy();
    };
  }, [props.dates, props.series]);
  if (props.dates.length === 0) return <div class="empty small">这段时间没有数据。</div>;
  return <div ref={ref} class="chart" />;
}
