// A record's log written as a YAML document: the known facts of the run, the export time and
// the conversation. Every string single-quoted, no line wrapped.
import { stringify } from 'yaml';
import { buildConversation } from './conversation';
import { saveBlob } from './download';
import { executorLabel } from './format';
import type { ExecutionRecord, ParsedLogEntry } from './types';

export const RESULT_LIMIT = 5000;
const STATUS_TEXT: Record<string, string> = { success: '成功', failed: '失败', running: '运行中' };

export function exportDocument(
  record: ExecutionRecord,
  entries: ParsedLogEntry[],
  todoTitle: string | null | undefined,
  exportedAt: string,
): Record<string, unknown> {
  const doc: Record<string, unknown> = {};
  if (todoTitle) doc['任务'] = todoTitle;
  if (record.executor) doc['执行器'] = executorLabel(record.executor);
  if (record.model) doc['模型'] = record.model;
  if (record.started_at) doc['开始时间'] = record.started_at;
  if (STATUS_TEXT[record.status]) doc['状态'] = STATUS_TEXT[record.status];
  doc['导出时间'] = exportedAt;
  doc.messages = buildConversation(entries).map((m) => {
    const out: Record<string, unknown> = { role: m.role };
    if (m.timestamp) out.timestamp = m.timestamp;
    if (m.role === 'tool') {
      out.name = m.toolName || '工具';
      if (m.toolInput !== undefined) out.input = m.toolInput;
      if (m.toolResult !== undefined) {
        out.result = m.toolResult.length > RESULT_LIMIT ? `${m.toolResult.slice(0, RESULT_LIMIT)}\n... (已截断)` : m.toolResult;
      }
    } else {
      out.content = m.content;
    }
    return out;
  });
  return doc;
}

export function toYaml(doc: Record<string, unknown>): string {
  return stringify(doc, { defaultStringType: 'QUOTE_SINGLE', defaultKeyType: 'PLAIN', lineWidth: 0, minContentWidth: 0 });
}

export function exportFileName(recordId: number, now: number = Date.now()): string {
  return `exec-${recordId}-${now}.yaml`;
}

export function downloadText(name: string, text: string, type = 'application/x-yaml'): void {
  saveBlob(name, new Blob([text], { type }));
}
