// A worker of the page's own that recovers: made at its first use, and made again at the next use
// after it failed. A worker has failed when its script did not load or threw (its `error`), or
// when it left a ping unanswered for WORKER_WAIT_MS while the page waited for it (`waiting`):
// it is then ended, and `failed` tells the page, which gives up what it waited for. A look that
// comes late (the page's own thread was busy, and the answer may wait behind it) judges nothing.
//
// The workers answer {kind: 'ping'} with {kind: 'pong'}; anything a worker sends counts as an
// answer. Used on the page's main thread only.
export const WORKER_WAIT_MS = 10_000;

export class Helper<Ask, Answer extends { kind: string }> {
  private worker: Worker | null = null;
  private heardAt = 0;
  private pingedAt = 0;
  private lookedAt = 0;
  private watch: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly make: () => Worker,
    private readonly answer: (a: Answer) => void,
    private readonly failed: () => void,
  ) {}

  post(message: Ask, transfer: Transferable[] = []): void {
    this.live().postMessage(message, transfer);
  }

  // Whether the page waits for the worker: while it does, a worker that does not answer is seen.
  waiting(on: boolean): void {
    if (on && !this.watch) {
      this.heardAt = this.lookedAt = Date.now();
      this.watch = setInterval(() => this.look(), WORKER_WAIT_MS / 2);
    } else if (!on && this.watch) {
      clearInterval(this.watch);
      this.watch = null;
    }
  }

  close(): void {
    this.waiting(false);
    this.worker?.terminate();
    this.worker = null;
  }

  private live(): Worker {
    if (this.worker) return this.worker;
    const w = this.make();
    this.worker = w;
    this.heardAt = Date.now();
    this.pingedAt = 0;
    w.onmessage = (e: MessageEvent<Answer>) => {
      if (this.worker !== w) return;
      this.heardAt = Date.now();
      if (e.data.kind !== 'pong') this.answer(e.data);
    };
    w.onerror = (e) => {
      e.preventDefault();
      this.fail(w);
    };
    w.onmessageerror = () => this.fail(w);
    return w;
  }

  private look(): void {
    const w = this.worker;
    if (!w) return;
    const now = Date.now();
    const late = now - this.lookedAt > (WORKER_WAIT_MS * 3) / 4;
    this.lookedAt = now;
    if (late) return;
    if (this.pingedAt > this.heardAt && now - this.pingedAt >= WORKER_WAIT_MS) this.fail(w);
    else if (now - this.heardAt >= WORKER_WAIT_MS / 2 && this.pingedAt <= this.heardAt) {
      this.pingedAt = now;
      w.postMessage({ kind: 'ping' });
    }
  }

  private fail(w: Worker): void {
    if (this.worker !== w) return;
    w.terminate();
    this.worker = null;
    this.failed();
  }
}
