// The event stream's socket, read off the page's main thread: a chatty agent sends thousands of
// Output events a second, and taking each one on the main thread would leave the page slow to
// answer. Each message is read here (streamQueue.ts) and what the page needs of it waits in the
// queue; the queue goes to the page in one batch when the page has taken and drawn the batch
// before (it says so with "ack"): at once when a Sync, Started or Finished waits, else once
// OUTPUT_MS have passed since output last went. So the page draws a chatty run's output a few
// times a second, and a run's start or end reaches it as soon as it is free.
//
// A lost connection is opened again at once, then every RETRY_MS while that fails; each new one
// begins with a Sync of the running tasks. A ping is answered at once (helper.ts).
/// <reference lib="webworker" />
import { StreamQueue, readMessage, type StreamItem } from './streamQueue';

export type StreamMessage = { kind: 'open' } | { kind: 'close' } | { kind: 'batch'; items: StreamItem[] } | { kind: 'pong' };
export type StreamCommand = { kind: 'start'; url: string } | { kind: 'ack' } | { kind: 'ping' };

// How often output goes to the page at most.
const OUTPUT_MS = 200;
// How long after a failed connection (or a worker that failed) the next one is tried.
export const RETRY_MS = 2000;

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);
const queue = new StreamQueue();
let url = '';
let socket: WebSocket | null = null;
// a batch is with the page, not acknowledged yet
let waiting = false;
let outputSentAt = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

function send(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  if (waiting || queue.length === 0) return;
  const due = queue.urgent ? 0 : outputSentAt + OUTPUT_MS - Date.now();
  if (due > 0) {
    timer = setTimeout(send, due);
    return;
  }
  const items = queue.take();
  if (items.some((i) => i.kind === 'output')) outputSentAt = Date.now();
  waiting = true;
  post({ kind: 'batch', items });
}

function open(): void {
  const ws = new WebSocket(url);
  socket = ws;
  let opened = false;
  ws.onopen = () => {
    opened = true;
    post({ kind: 'open' });
  };
  ws.onmessage = (msg) => {
    if (socket !== ws || typeof msg.data !== 'string') return;
    for (const ev of readMessage(msg.data)) queue.push(ev);
    if (!waiting && (queue.urgent || !timer)) send();
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    // what waits here stays: its places tell the page where it goes
    post({ kind: 'close' });
    // A connection that was up is tried again at once: every second away is a second of the
    // page showing the past.
    if (opened) open();
    else setTimeout(open, RETRY_MS);
  };
}

scope.onmessage = (e: MessageEvent<StreamCommand>) => {
  const c = e.data;
  if (c.kind === 'ping') post({ kind: 'pong' });
  else if (c.kind === 'ack') {
    waiting = false;
    send();
  } else if (c.kind === 'start' && !url) {
    url = c.url;
    open();
  }
};
