// An append-only list of things that arrive over time (stdout events,
// WebSocket frames, HTTP requests) that tests read in order with a time
// limit. Several readers can walk the same feed independently, so a
// scripted gateway and the test body never steal items from each other.

export class FeedTimeout extends Error {}

// Milliseconds since the epoch on the monotonic clock (the one the program's
// timers run on), so that a delay measured between two stamps is never
// shortened or stretched by a change of the wall clock.
export const now = () => performance.timeOrigin + performance.now();

// How long a wait gives an event that must come before the test fails. It
// only runs out when something is wrong, so it is generous: a busy machine
// (or a test of the same file holding this process up) delays events by
// seconds.
export const WAIT_MS = 30_000;

// How much later than the program's own timing an event may reach the test
// when every core is busy: room on upper bounds, never taken off a lower one.
// Here, not in the harness, so that the add-on's tests share it without the
// gateway's packages.
export const LOAD_ROOM_MS = 3000;

export class Feed {
  #items = [];
  #waiters = new Set();
  #ended = null;
  #label;
  #context;
  #main;

  // `context` is called for the text appended to timeout errors (for
  // example the tail of the program's stderr).
  constructor(label, context = () => '') {
    this.#label = label;
    this.#context = context;
    this.#main = this.reader();
  }

  push(item) {
    if (this.#ended !== null) return;
    this.#items.push(item);
    this.#wake();
  }

  // No more items will come; pending and later waits fail at once instead of
  // running into their time limit.
  end(why = 'ended') {
    if (this.#ended !== null) return;
    this.#ended = why;
    this.#wake();
  }

  get all() {
    return this.#items.slice();
  }

  get length() {
    return this.#items.length;
  }

  reader() {
    return new FeedReader(this);
  }

  next(timeoutMs) {
    return this.#main.next(timeoutMs);
  }

  find(pred, timeoutMs, what) {
    return this.#main.find(pred, timeoutMs, what);
  }

  quiet(ms) {
    return this.#main.quiet(ms);
  }

  // Internal to FeedReader.
  _at(i) {
    return i < this.#items.length ? { item: this.#items[i] } : null;
  }

  _ended() {
    return this.#ended;
  }

  _wait(fn) {
    this.#waiters.add(fn);
    return () => this.#waiters.delete(fn);
  }

  _fail(what, timeoutMs, why) {
    const ctx = this.#context();
    const msg = `${this.#label}: ${what} ${why ?? `not seen within ${timeoutMs} ms`}` +
      (ctx ? `\n--- context ---\n${ctx}` : '');
    return new FeedTimeout(msg);
  }

  #wake() {
    for (const w of [...this.#waiters]) w();
  }
}

export class FeedReader {
  #feed;
  #cursor = 0;

  constructor(feed) {
    this.#feed = feed;
  }

  // The next unread item.
  next(timeoutMs = WAIT_MS) {
    return this.find(() => true, timeoutMs, 'next item');
  }

  // The first unread item that matches; the items before it count as read.
  find(pred, timeoutMs = WAIT_MS, what = 'matching item') {
    return new Promise((resolve, reject) => {
      let stop = () => {};
      let timer;
      let settled = false;
      const scan = () => {
        for (;;) {
          const got = this.#feed._at(this.#cursor);
          if (!got) break;
          this.#cursor += 1;
          if (pred(got.item)) {
            settled = true;
            stop();
            clearTimeout(timer);
            resolve(got.item);
            return true;
          }
        }
        const ended = this.#feed._ended();
        if (ended !== null) {
          settled = true;
          stop();
          clearTimeout(timer);
          reject(this.#feed._fail(what, timeoutMs, `never came (${ended})`));
          return true;
        }
        return false;
      };
      if (scan()) return;
      stop = this.#feed._wait(scan);
      timer = setTimeout(() => {
        // When a test kept this process busy past the limit, what arrived
        // meanwhile is still unread: node runs expired timers before it
        // reads its sockets. The limit decides only after that read.
        setImmediate(() => {
          if (settled || scan()) return;
          settled = true;
          stop();
          reject(this.#feed._fail(what, timeoutMs));
        });
      }, timeoutMs);
    });
  }

  // Waits `ms` and returns the items that arrived meanwhile (read).
  async quiet(ms) {
    await new Promise((r) => setTimeout(r, ms));
    // What arrived while the process was busy is read first (see find).
    await new Promise((r) => setImmediate(r));
    const out = [];
    for (;;) {
      const got = this.#feed._at(this.#cursor);
      if (!got) break;
      this.#cursor += 1;
      out.push(got.item);
    }
    return out;
  }
}
