// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output frames a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. Output frames are handed over in batches, as the texts
// they came as (the page reads a batch with one JSON.parse); every other frame goes over on its
// own, after the output before it.
/// <reference lib="webworker" />
export type StreamMessage = { kind: 'open' } | { kind: 'close' } | { kind: 'output'; frames: string[] } | { kind: 'frame'; data: string };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);

// Output frames start so (the server writes the type first); others, or Output frames written
// otherwise, take the single-frame way, which is slower but as right.
const OUTPUT = '{"type":"Output"';
let pending: string[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

function flush() {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.length === 0) return;
  const frames = pending;
  pending = [];
  post({ kind: 'output', frames });
}

function open(url: string) {
  const ws = new WebSocket(url);
  ws.onopen = () => post({ kind: 'open' });
  ws.onmessage = (msg) => {
    if (typeof msg.data !== 'string') return;
    const data = msg.data;
    if (data.startsWith(OUTPUT)) {
      pending.push(data);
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
