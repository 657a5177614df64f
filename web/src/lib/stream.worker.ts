// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output frames a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. Frames are handed over in batches, as the texts they
// came as (the page reads a batch with one JSON.parse), in their order; a batch waits until the
// page has taken the one before (it says so with "ack"), so the page's queue never grows behind
// a stream faster than it: what comes meanwhile joins the next batch. The end of a run goes
// ahead of its output when the page is behind ("ended", see frameQueue.ts).
//
// A lost connection is opened again at once (then every 2 seconds while that fails). The page
// may ask for a new connection ("restart") when it knows it is behind: what the old one still
// held is dropped unread, and the new one begins with a Sync of the running tasks.
/// <reference lib="webworker" />
import { FrameQueue, OUTPUT, splitSync } from './frameQueue';

export type StreamMessage =
  | { kind: 'open'; generation: number }
  | { kind: 'close' }
  | { kind: 'frames'; frames: string[]; generation: number }
  // a run's Finished frame, ahead of the run's output, which was dropped
  | { kind: 'ended'; frame: string; taskId: string; generation: number };
export type StreamCommand = { kind: 'start'; url: string } | { kind: 'restart' } | { kind: 'ack'; generation: number };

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
// Each connection's number: the page drops what it still gets of one it asked to replace.
let generation = 0;
// A batch is with the page and not taken yet.
let waiting = false;

function flush(force = false) {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.length === 0 || (waiting && !force)) return;
  waiting = true;
  post({ kind: 'frames', frames: pending.take(force), generation });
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
    for (const data of splitSync(msg.data)) {
      const ended = pending.push(data);
      // not a batch: the page takes it without an answer
      if (ended !== null) post({ kind: 'ended', frame: data, taskId: ended, generation });
      else if (waiting) continue;
      else if (!data.startsWith(OUTPUT)) flush();
      else timer ??= setTimeout(flush, BATCH_MS);
    }
  };
  ws.onclose = () => {
    if (socket !== ws) return; // replaced on purpose
    socket = null;
    // the server cuts off a reader that fell far behind: the output it still held here would
    // keep the page busy for seconds with what the next Sync replaces
    pending.dropOutput();
    flush(true);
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
  pending.clear();
  waiting = false;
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
  } else if (e.data.kind === 'ack' && e.data.generation === generation) {
    waiting = false;
    flush();
  }
};
