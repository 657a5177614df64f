import { useMemo, useState } from 'preact/hooks';
import { buildConversation, type Message } from '../lib/conversation';
import type { ParsedLogEntry } from '../lib/types';
import { LogView } from './LogView';

const ROLE_LABELS: Record<string, string> = {
  user: '用户',
  assistant: '助手',
  thinking: '思考',
  tool: '工具',
  result: '结果',
  system: '系统',
};

const SHOWN_AT_ONCE = 300;

function MessageItem(props: { m: Message }) {
  const m = props.m;
  if (m.role === 'thinking') {
    return (
      <details class="msg msg-thinking">
        <summary>{ROLE_LABELS.thinking}</summary>
        <pre>{m.content}</pre>
      </details>
    );
  }
  if (m.role === 'tool') {
    return (
      <details class="msg msg-tool">
        <summary>
          <span class="mono">{m.toolName || '工具'}</span>
        </summary>
        {m.toolInput !== undefined && <pre class="mono">{m.toolInput}</pre>}
        {m.toolResult !== undefined && <pre class="mono tool-result">{m.toolResult}</pre>}
      </details>
    );
  }
  return (
    <div class={`msg msg-${m.role}`}>
      <div class="msg-role">{ROLE_LABELS[m.role]}</div>
      <pre>{m.content}</pre>
    </div>
  );
}

export function ConversationView(props: { entries: ParsedLogEntry[] }) {
  const [mode, setMode] = useState<'chat' | 'raw'>('chat');
  const [limit, setLimit] = useState(SHOWN_AT_ONCE);
  const messages = useMemo(() => buildConversation(props.entries), [props.entries]);
  return (
    <div class="conversation">
      <div class="seg">
        <button class={mode === 'chat' ? 'active' : ''} aria-pressed={mode === 'chat'} onClick={() => setMode('chat')}>
          对话
        </button>
        <button class={mode === 'raw' ? 'active' : ''} aria-pressed={mode === 'raw'} onClick={() => setMode('raw')}>
          原始日志
        </button>
      </div>
      {mode === 'raw' ? (
        <div class="raw-log">
          <LogView entries={props.entries} version={props.entries.length} />
        </div>
      ) : messages.length === 0 ? (
        <p class="muted">没有日志。</p>
      ) : (
        <div class="messages" tabIndex={0} role="region" aria-label="对话">
          {messages.slice(0, limit).map((m, i) => (
            <MessageItem key={i} m={m} />
          ))}
          {messages.length > limit && (
            <button class="btn small" onClick={() => setLimit(limit + SHOWN_AT_ONCE)}>
              显示更多（还有 {messages.length - limit} 条）
            </button>
          )}
        </div>
      )}
    </div>
  );
}
