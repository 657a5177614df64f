// One run of a todo: its status, timing, usage and result, with its log opened on demand and
// the actions that fit it (stop, resume, export).
import { useEffect, useState } from 'preact/hooks';
import { toast, toastError } from '../lib/hooks';
import { recordReader } from '../lib/recordReader';
import { RESUMABLE_EXECUTORS, executorLabel, formatCost, formatDuration, formatNumber, localTime, parseTime, relativeTime } from '../lib/format';
import type { ExecutionRecord, ParsedLogEntry, Todo } from '../lib/types';
import { StatusBadge } from './StatusDot';
import { ConversationView } from './ConversationView';

function recordDuration(r: ExecutionRecord, now: number): string {
  const start = parseTime(r.started_at);
  if (start === null) return '';
  const end = r.status === 'running' ? now : (parseTime(r.finished_at) ?? start);
  return formatDuration(end - start);
}

export function RecordCard(props: {
  record: ExecutionRecord;
  todo: Todo;
  now: number;
  onStop: (r: ExecutionRecord) => void;
  onResume: (r: ExecutionRecord) => void;
}) {
  const r = props.record;
  const [open, setOpen] = useState(false);
  // the log, read when it is opened (and again when the record changes while it is open)
  const [entries, setEntries] = useState<ParsedLogEntry[] | null>(null);
  useEffect(() => {
    if (!open) return;
    let gone = false;
    recordReader.log(r.id).then(
      (e) => !gone && setEntries(e),
      (e: unknown) => {
        if (gone) return;
        toastError(e);
        setOpen(false);
      },
    );
    return () => {
      gone = true;
    };
  }, [open, r]);
  const executor = r.executor ?? 'claudecode';
  const canResume = r.status !== 'running' && !!r.session_id && RESUMABLE_EXECUTORS.has(executor);
  const usage = r.usage;

  const exportLog = async () => {
    try {
      const { exportDocument, toYaml, exportFileName, downloadText } = await import('../lib/exportYaml');
      const log = open && entries ? entries : await recordReader.log(r.id);
      const doc = exportDocument(r, log, props.todo.title, new Date().toLocaleString('zh-CN', { hour12: false }));
      downloadText(exportFileName(r.id), toYaml(doc));
      toast('导出成功');
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <article class={`record record-${r.status}`} data-record-id={r.id}>
      <header class="record-head">
        <StatusBadge status={r.status} />
        <span class="mono muted">#{r.id}</span>
        <span class="muted" title={localTime(r.started_at)}>
          {relativeTime(r.started_at, props.now)}
        </span>
        <span class="mono">{recordDuration(r, props.now)}</span>
        <span class="muted">{executorLabel(executor)}</span>
        {r.model && <span class="mono muted small">{r.model}</span>}
        {r.trigger_type && r.trigger_type !== 'manual' && <span class="pill">{r.trigger_type}</span>}
        <span class="grow" />
        {usage && (
          <span class="muted small mono" title="输入 / 输出 tokens">
            {formatNumber(usage.input_tokens)} / {formatNumber(usage.output_tokens)}
            {usage.total_cost_usd != null && ` · ${formatCost(usage.total_cost_usd)}`}
          </span>
        )}
      </header>
      {r.resume_message && <div class="muted small">继续对话：{r.resume_message}</div>}
      {r.result && <pre class="record-result">{r.result}</pre>}
      <div class="record-actions">
        <button class="btn small" onClick={() => setOpen(!open)}>
          {open ? '收起日志' : '查看日志'}
        </button>
        {r.status === 'running' && (
          <button class="btn small danger" onClick={() => props.onStop(r)}>
            停止
          </button>
        )}
        {canResume && (
          <button class="btn small" onClick={() => props.onResume(r)}>
            继续对话
          </button>
        )}
        <button class="btn small" onClick={exportLog}>
          导出
        </button>
      </div>
      {open && (entries ? <ConversationView entries={entries} /> : <div class="muted small">加载中...</div>)}
    </article>
  );
}
