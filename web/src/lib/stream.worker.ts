// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output frames a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. Frames are handed over in batches, as the texts they
// came as (the page reads a batch with one JSON.parse), in their order; a batch waits until the
// page has taken the one before (it says so with "ack"), so the page's queue never grows behind
// a stream faster than it: what comes meanwhile joins the next batch, of which a run's output
// keeps only its tail (frameQueue.ts).
//
// A lost connection is opened again at once (then every 2 seconds while that fails); the new
// one begins with a Sync of the running tasks.
/// <reference lib="webworker" />
import { FrameQueue, OUTPUT, splitSync } from './frameQueue';

export type StreamMessage = { kind: 'open'; generation: number } | { kind: 'close' } | { kind: 'frames'; frames: string[]; generation: number };
export type StreamCommand = { kind: 'start'; url: string } | { kind: 'ack'; generation: number };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);

// Output frames may wait for the next batch; any other frame is handed over as soon as the
// page is free.
const BATCH_MS = 16;
const RETRY_MS = 2000;
const pending = new FrameQueue();
let timer: ReturnType<typeof setTimeout> | null = null;
let socket: WebSocket | null = null;
let retry: ReturnType<typeof setTimeout> | null = null;
let url = '';
// Each connection's number: the answer to a batch of an earlier connection is not counted.
let generation = 0;
// A batch is with the page and not taken yet.
let waiting = false;

function flush(force = false) {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.length === 0 || (waiting && !force)) return;
  waiting = true;
  post({ kind: 'frames', frames: pending.take(), generation });
}

function take(data: string) {
  pending.push(data);
  if (waiting) return;
  if (!data.startsWith(OUTPUT)) flush();
  else timer ??= setTimeout(flush, BATCH_MS);
}

function open() {
  if (retry) clearTimeout(retry);
  retry = null;
  const ws = new WebSocket(url);
  socket = ws;
  generation++;
  // a batch of an earlier connection is no reason to wait: its answer is not counted
  waiting = false;
  let opened = false;
  ws.onopen = () => {
    opened = true;
    post({ kind: 'open', generation });
  };
  ws.onmessage = (msg) => {
    if (socket !== ws || typeof msg.data !== 'string') return;
    // thousands of Output frames a second come this way: each costs as little as it can
    if (msg.data.startsWith(OUTPUT)) take(msg.data);
    else for (const data of splitSync(msg.data)) take(data);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    // the output still waiting here is past: the next connection's Sync brings each running
    // task's log
    pending.dropOutput();
    flush(true);
    post({ kind: 'close' });
    // A connection that was up is tried again at once: the server drops a reader that falls
    // far behind, and every second away is a second of the page showing the past.
    if (opened) open();
    else retry = setTimeout(open, RETRY_MS);
  };
}

scope.onmessage = (e: MessageEvent<StreamCommand>) => {
  if (e.data.kind === 'start') {
    url = e.data.url;
    open();
  } else if (e.data.kind === 'ack' && e.data.generation === generation) {
    waiting = false;
    flush();
  }
};
