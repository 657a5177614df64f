// The event stream's socket, read off the page's main thread: a chatty agent sends thousands
// of Output events a second, and taking each one on the main thread alone would leave the page
// slow to answer and behind the server. The stream is asked for its events as lines of messages
// (every event the server has ready at once in one message), so that the browser passes on tens
// of messages a second rather than thousands. Frames are handed over in batches, read here (each run
// of a task's output as one list of entries, the other events in their places), in their
// order, so the page parses nothing; a batch waits until the
// page has taken the one before (it says so with "ack"), so the page's queue never grows behind
// a stream faster than it: what comes meanwhile joins the next batch, of which a run's output
// keeps only its tail (frameQueue.ts). The page applies output a few times a second, and its
// "ack" says how long it would not apply more: output alone waits here that long, so the page
// reads a chatty run's output about once per application rather than on every round trip.
//
// A lost connection is opened again at once (then every 2 seconds while that fails); the new
// one begins with a Sync of the running tasks.
//
// The page tells the worker of each run whose end it has shown ("ended"), and the end watch of
// each run whose record has told its end before it reads its log (on the port the page gives
// it, "ends"): that run's output still waiting or still to come is past (its end comes with the
// end of its log, from the record), and is dropped here with its Finished event, so a stream
// that is behind spends nothing more on a run that has ended, and its end is not taken from a
// log cut short. When a run's output still comes after its end is known and that output is
// older than BEHIND_MS (by the time the server stamped it), the connection is behind by that
// much: it is closed and opened again at once, so the server stops sending what is past and
// the end's read from the record has the machine to itself. Output of a run just ended (a
// stopped run's record tells its end before its agent has gone) is only dropped: the
// connection is not behind, and opening it again would cost the other runs' output a Sync.
// The Finished event of a run whose end the page shows still goes to the page: it tells that
// the server has stored the run's whole end (a stopped run's todo takes it only then).
/// <reference lib="webworker" />
import { FrameQueue, OUTPUT, SyncEcho, isFinished, isSync, messageEvents, outputAge, readBatch, runFrameTaskId, splitSync, type BatchItem } from './frameQueue';

// `skipped`: the connection was closed here, being behind a run that has ended (nothing but
// output was lost: the next connection's Sync brings the running tasks)
export type StreamMessage =
  { kind: 'open'; generation: number } | { kind: 'close'; skipped: boolean } | { kind: 'batch'; items: BatchItem[]; generation: number };
export type StreamCommand =
  | { kind: 'start'; url: string }
  // `wait`: how long the page will not apply output anyway (ms); output alone waits so long
  | { kind: 'ack'; generation: number; wait?: number }
  | { kind: 'ended'; taskId: string }
  // where the end watch names runs whose records have told their ends (task ids)
  | { kind: 'ends'; port: MessagePort };

const scope = self as unknown as DedicatedWorkerGlobalScope;
const post = (m: StreamMessage) => scope.postMessage(m);

// Output frames, and the statistics that come every few entries of it, may wait for the next
// batch; any other frame is handed over as soon as the page is free.
const BATCH_MS = 16;
const RETRY_MS = 2000;
// output of an ended run this much older than now tells a connection that is behind
const BEHIND_MS = 1500;
const pending = new FrameQueue();
// the output after a Sync that repeats its logs' last entries
const echo = new SyncEcho();
let timer: ReturnType<typeof setTimeout> | null = null;
let socket: WebSocket | null = null;
let retry: ReturnType<typeof setTimeout> | null = null;
let url = '';
// Each connection's number: the answer to a batch of an earlier connection is not counted.
let generation = 0;
// A batch is with the page and not taken yet.
let waiting = false;
// Until when (Date.now()) output alone waits here: the page applies output at its own pace, and
// output handed over sooner is only read and held there, then cut to the page's tail.
let holdUntil = 0;
// Runs ended (the latest ENDED_KEPT), whose frames are dropped
const ENDED_KEPT = 200;
const pastRuns = new Set<string>();
// of those, the runs whose old output came after their end, and the connection closed for it
const skipped = new Set<string>();
// of those, the runs whose end the page shows
const shownEnded = new Set<string>();
let skipping: WebSocket | null = null;

function flush(force = false) {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending.length === 0 || (waiting && !force)) return;
  waiting = true;
  post({ kind: 'batch', items: readBatch(pending.take()), generation });
}

// Output alone waits BATCH_MS, or until the page applies output next.
function flushLater() {
  timer ??= setTimeout(flush, Math.max(BATCH_MS, holdUntil - Date.now()));
}

function take(data: string) {
  pending.push(data);
  if (waiting) return;
  if (pending.urgent) flush();
  else flushLater();
}

function open() {
  if (retry) clearTimeout(retry);
  retry = null;
  const ws = new WebSocket(url);
  socket = ws;
  generation++;
  // a batch of an earlier connection is no reason to wait: its answer is not counted
  waiting = false;
  holdUntil = 0;
  let opened = false;
  ws.onopen = () => {
    // the connection's steps and the runs dropped are marked for the benchmarks
    performance.mark('zub:ws-open');
    opened = true;
    post({ kind: 'open', generation });
  };
  ws.onmessage = (msg) => {
    if (socket !== ws || typeof msg.data !== 'string') return;
    // a message holds the events the server had ready at once; once the connection is closed
    // as behind, the rest is past, as any message after it would be
    for (const data of messageEvents(msg.data)) {
      if (socket !== ws || skipping === ws) return;
      event(ws, data);
    }
  };
  ws.onclose = () => {
    performance.mark('zub:ws-closed');
    if (socket !== ws) return;
    socket = null;
    // the output still waiting here is past: the next connection's Sync brings each running
    // task's log
    pending.dropOutput();
    flush(true);
    post({ kind: 'close', skipped: skipping === ws });
    // A connection that was up is tried again at once: the server drops a reader that falls
    // far behind, and every second away is a second of the page showing the past.
    if (opened) open();
    else retry = setTimeout(open, RETRY_MS);
  };
}

// Thousands of Output events a second come this way: each costs as little as it can.
function event(ws: WebSocket, data: string) {
  if (pastRuns.size > 0) {
    const id = runFrameTaskId(data);
    if (id !== null && pastRuns.has(id)) {
      if (shownEnded.has(id) && isFinished(data)) {
        take(data);
        return;
      }
      // output of a run that has ended: the server is sending what it printed long ago, and
      // what it still holds for this connection is all past; a new connection skips it
      if (!skipped.has(id) && data.startsWith(OUTPUT) && outputAge(data, Date.now()) > BEHIND_MS) {
        skipped.add(id);
        skipAhead(ws);
      }
      return;
    }
  }
  if (data.startsWith(OUTPUT)) {
    if (!echo.echoes(data)) take(data);
    return;
  }
  const frames = splitSync(data);
  if (isSync(data)) echo.synced(frames);
  for (const frame of frames) take(frame);
}

// Closes a connection that is behind a run which has ended; it is opened again at once.
function skipAhead(ws: WebSocket) {
  performance.mark('zub:ws-skip');
  skipping = ws;
  ws.close();
}

// `shown`: the page shows the run's end (else the end watch has found it ended)
function dropRun(taskId: string, shown: boolean) {
  performance.mark('zub:ws-drop');
  pastRuns.add(taskId);
  if (shown) shownEnded.add(taskId);
  if (pastRuns.size > ENDED_KEPT) {
    const oldest = pastRuns.values().next().value!;
    pastRuns.delete(oldest);
    skipped.delete(oldest);
    shownEnded.delete(oldest);
  }
  pending.dropRun(taskId, shownEnded.has(taskId));
}

scope.onmessage = (e: MessageEvent<StreamCommand>) => {
  if (e.data.kind === 'start') {
    url = e.data.url;
    open();
  } else if (e.data.kind === 'ended') {
    dropRun(e.data.taskId, true);
  } else if (e.data.kind === 'ends') {
    e.data.port.onmessage = (m: MessageEvent<string>) => dropRun(m.data, false);
  } else if (e.data.kind === 'ack' && e.data.generation === generation) {
    waiting = false;
    holdUntil = Date.now() + (e.data.wait ?? 0);
    if (pending.urgent) flush();
    else if (pending.length > 0) flushLater();
  }
};
