// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output frames a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. Output frames are parsed here and handed over in
// batches; every other frame goes over as it came, after the output before it.
/// <reference lib="webworker" />
import type { ExecEvent, ParsedLogEntry } from './types';

export type StreamMessage =
  | { kind: 'open' }
  | { kind: 'close' }
  | { kind: 'output'; batches: [string, ParsedLogEntry[]][] }
  | { kind: 'frame'; data: string };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);

let pending = new Map<string, ParsedLogEntry[]>();
let timer: ReturnType<typeof setTimeout> | null = null;

function flush() {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.size === 0) return;
  const batches = [...pending];
  pending = new Map();
  post({ kind: 'output', batches });
}

function open(url: string) {
  const ws = new WebSocket(url);
  ws.onopen = () => post({ kind: 'open' });
  ws.onmessage = (msg) => {
    if (typeof msg.data !== 'string') return;
    const data = msg.data;
    let ev: ExecEvent | null = null;
    try {
      ev = JSON.parse(data) as ExecEvent;
    } catch {
      return; // a frame that does not parse is ignored ("Connected" among them)
    }
    if (ev && typeof ev === 'object' && ev.type === 'Output') {
      const list = pending.get(ev.task_id);
      if (list) list.push(ev.entry);
      else pending.set(ev.task_id, [ev.entry]);
      timer ??= setTimeout(flush, 16);
      return;
    }
    flush();
    post({ kind: 'frame', data });
  };
  ws.onclose = () => {
    flush();
    post({ kind: 'close' });
    setTimeout(() => open(url), 2000);
  };
}

scope.onmessage = (e: MessageEvent<{ url: string }>) => open(e.data.url);
