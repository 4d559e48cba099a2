// The lines of a log, fetched a page at a time as they scroll into view, a few pages at once,
// so a log of hundreds of MB is never loaded whole.
import { isAbort } from '../api.js';
import { noteMarks, splitLines } from './log-lines.js';

const MAX_PARALLEL = 3;

export class LogPaging {
  // fetchPage(offset, limit, signal) -> {count, file_content} or {count, lines}.
  // onMarks(): an answer marked something new in dataMarks (see noteMarks).
  // onLoaded(page, lines or Error): a page asked for by want() came in.
  constructor(fetchPage, pageSize, signal, { onMarks, onLoaded }) {
    this.fetchPage = fetchPage;
    this.pageSize = pageSize;
    this.signal = signal;
    this.onMarks = onMarks;
    this.onLoaded = onLoaded;
    this.pages = new Map(); // page -> string[] | Error
    this.dataMarks = { invalidUtf8: false, linesCut: false };
    this.inflight = new Map(); // page -> promise
    this.queue = [];
    this.total = 0; // the log's line count, as the last answer gave it
  }

  // What is known of line i's page: its lines, the Error that loading it met, or undefined.
  pageOf(i) {
    return this.pages.get(Math.floor(i / this.pageSize));
  }

  lineOf(i) {
    const page = Math.floor(i / this.pageSize);
    const data = this.pages.get(page);
    return Array.isArray(data) ? data[i - page * this.pageSize] : undefined;
  }

  // Forgets the pages loaded (and the errors met), so they are fetched again.
  clear() {
    this.pages.clear();
  }

  // Loads one page; resolves to the lines or the Error, never rejects unless aborted.
  load(page) {
    if (this.pages.has(page)) return Promise.resolve(this.pages.get(page));
    if (this.inflight.has(page)) return this.inflight.get(page);
    const p = (async () => {
      try {
        const ans = await this.fetchPage(page * this.pageSize, this.pageSize, this.signal);
        if (typeof ans.count === 'number' && ans.count >= 0) this.total = ans.count;
        if (noteMarks(this.dataMarks, ans)) this.onMarks();
        const lines = Array.isArray(ans.lines) ? ans.lines : splitLines(ans.file_content);
        this.pages.set(page, lines);
        return lines;
      } catch (err) {
        if (isAbort(err)) throw err;
        this.pages.set(page, err);
        return err;
      } finally {
        this.inflight.delete(page);
      }
    })();
    this.inflight.set(page, p);
    return p;
  }

  // The rows [first, last) are on screen.
  want(first, last) {
    if (this.total === 0) return;
    const p0 = Math.floor(first / this.pageSize);
    const p1 = Math.floor(Math.max(first, last - 1) / this.pageSize);
    // Only the pages on screen now: a fast scroll does not queue everything it passed.
    this.queue = [];
    for (let p = p0; p <= p1; p++) if (!this.pages.has(p) && !this.inflight.has(p)) this.queue.push(p);
    this.pump();
  }

  pump() {
    while (this.queue.length && this.inflight.size < MAX_PARALLEL) {
      const page = this.queue.shift();
      this.load(page).then((res) => {
        this.onLoaded(page, res);
        this.pump();
      }, () => {});
    }
  }
}
