// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output frames a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. Output frames are handed over in batches, as the texts
// they came as (the page reads a batch with one JSON.parse); every other frame goes over on its
// own, after the output before it.
//
// A lost connection is opened again at once (then every 2 seconds while that fails). The page
// may ask for a new connection ("restart") when it knows it is behind: what the old one still
// held is dropped unread, and the new one begins with a Sync of the running tasks.
/// <reference lib="webworker" />
export type StreamMessage =
  | { kind: 'open'; generation: number }
  | { kind: 'close' }
  | { kind: 'output'; frames: string[]; generation: number }
  | { kind: 'frame'; data: string; generation: number };
export type StreamCommand = { kind: 'start'; url: string } | { kind: 'restart' };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);

// Output frames start so (the server writes the type first); others, or Output frames written
// otherwise, take the single-frame way, which is slower but as right.
const OUTPUT = '{"type":"Output"';
const RETRY_MS = 2000;
let pending: string[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let socket: WebSocket | null = null;
let retry: ReturnType<typeof setTimeout> | null = null;
let url = '';
// Each connection's number: the page drops what it still gets of one it asked to replace.
let generation = 0;

function flush() {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.length === 0) return;
  const frames = pending;
  pending = [];
  post({ kind: 'output', frames, generation });
}

function open() {
  if (retry) clearTimeout(retry);
  retry = null;
  const ws = new WebSocket(url);
  socket = ws;
  generation++;
  let opened = false;
  ws.onopen = () => {
    opened = true;
    post({ kind: 'open', generation });
  };
  ws.onmessage = (msg) => {
    if (socket !== ws || typeof msg.data !== 'string') return;
    const data = msg.data;
    if (data.startsWith(OUTPUT)) {
      pending.push(data);
      timer ??= setTimeout(flush, 16);
      return;
    }
    flush();
    post({ kind: 'frame', data, generation });
  };
  ws.onclose = () => {
    if (socket !== ws) return; // replaced on purpose
    socket = null;
    flush();
    post({ kind: 'close' });
    // A connection that was up is tried again at once: the server drops a reader that falls
    // far behind, and every second away is a second of the page showing the past.
    if (opened) open();
    else retry = setTimeout(open, RETRY_MS);
  };
}

function restart() {
  const old = socket;
  socket = null;
  // what the old connection gave and the page has not taken yet is past: a Sync replaces it
  if (timer) clearTimeout(timer);
  timer = null;
  pending = [];
  if (old) {
    old.onmessage = null;
    old.onclose = null;
    old.close();
  }
  open();
}

scope.onmessage = (e: MessageEvent<StreamCommand>) => {
  if (e.data.kind === 'start') {
    url = e.data.url;
    open();
  } else if (e.data.kind === 'restart' && url) {
    restart();
  }
};
