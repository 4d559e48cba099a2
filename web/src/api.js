// The viewer's JSON routes. Every failure becomes an ApiError whose message can be shown as is.

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0: no answer at all
    this.body = body;
  }
}

export const UNREACHABLE =
  'The viewer\'s server does not answer. It may have stopped: start "tesmar logs view" again, then try again.';

// Paths are relative so the pages also work when served below a prefix.
export function apiUrl(path, params) {
  const url = new URL(path, document.baseURI);
  for (const [k, v] of Object.entries(params || {})) url.searchParams.set(k, String(v));
  return url.toString();
}

export async function getJSON(path, params, { signal } = {}) {
  let resp;
  try {
    resp = await fetch(apiUrl(path, params), { signal, headers: { Accept: 'application/json' } });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, UNREACHABLE);
  }
  let body;
  let text;
  try {
    text = await resp.text();
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, UNREACHABLE);
  }
  try {
    body = text === '' ? undefined : JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (!resp.ok) {
    const detail = body && typeof body === 'object' && typeof body.detail === 'string' ? body.detail : '';
    throw new ApiError(resp.status, detail || `${resp.status} ${resp.statusText || 'error'}`.trim(), body);
  }
  if (body === undefined) {
    throw new ApiError(resp.status, 'The server\'s answer is not valid JSON.');
  }
  return body;
}

export function isAbort(err) {
  return err && (err.name === 'AbortError' || err.name === 'CanceledError');
}

export function errorTitle(err) {
  if (!(err instanceof ApiError)) return 'Something went wrong';
  switch (err.status) {
    case 0: return 'The server cannot be reached';
    case 400: return 'The request was refused';
    case 404: return 'Not found';
    default: return err.status >= 500 ? 'The server could not answer' : `Request failed (${err.status})`;
  }
}

// A JSON list read as it arrives: `onBatch` gets the complete elements of every chunk, so the
// first of 100,000 sections show while the rest is still on its way. Resolves to the count.
const STREAM_SLICE = 128 * 1024;

export async function streamJSONList(path, params, { signal, onBatch } = {}) {
  let resp;
  try {
    resp = await fetch(apiUrl(path, params), { signal, headers: { Accept: 'application/json' } });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, UNREACHABLE);
  }
  if (!resp.ok || !resp.body || typeof TextDecoderStream === 'undefined') {
    // Errors (and old browsers) take the plain path, which also reads the error's detail.
    const body = await getJSON(path, params, { signal });
    if (!Array.isArray(body)) throw new ApiError(resp.status, 'The server\'s answer is not a list.');
    onBatch(body);
    return body.length;
  }
  const reader = resp.body.pipeThrough(new TextDecoderStream()).getReader();
  const splitter = new ListSplitter(onBatch);
  // Reads that complete at once chain as microtasks and would starve timers and painting;
  // give the page a turn now and then (and right after the first rows).
  let lastYield = performance.now();
  let first = true;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      // A local server hands over megabytes at once: take them in slices.
      for (let i = 0; i < value.length; i += STREAM_SLICE) {
        const before = splitter.count;
        splitter.push(value.length <= STREAM_SLICE ? value : value.slice(i, i + STREAM_SLICE));
        if ((first && splitter.count > before) || performance.now() - lastYield > 40) {
          first = first && splitter.count === before;
          await new Promise((resolve) => setTimeout(resolve, 0));
          lastYield = performance.now();
        }
      }
    }
  } catch (err) {
    if (isAbort(err)) throw err;
    if (err instanceof ApiError) throw err;
    throw new ApiError(0, UNREACHABLE);
  }
  return splitter.end();
}

// Finds the top-level commas of a JSON list in arriving text and parses the complete part of
// each chunk in one go.
export class ListSplitter {
  constructor(onBatch) {
    this.onBatch = onBatch;
    this.buf = '';
    this.pos = 0;
    this.depth = 0;
    this.inString = false;
    this.started = false;
    this.closed = false;
    this.segStart = 0; // start of the first element not yet parsed
    this.lastComma = -1; // last top-level comma seen in buf
    this.count = 0;
  }

  push(text) {
    if (this.closed) {
      if (text.trim() !== '') throw new ApiError(200, 'The server\'s answer is not valid JSON.');
      return;
    }
    this.buf += text;
    const buf = this.buf;
    let { pos, depth, inString } = this;
    for (; pos < buf.length; pos++) {
      if (inString) {
        // Jump to the next quote that no odd run of backslashes escapes (the run may have
        // come with the previous chunk: buf still holds it).
        const q = buf.indexOf('"', pos);
        if (q < 0) {
          pos = buf.length;
          break;
        }
        if (trailingBackslashes(buf, q) % 2 === 1) {
          pos = q; // escaped quote: keep looking after it
          continue;
        }
        pos = q;
        inString = false;
        continue;
      }
      const c = buf.charCodeAt(pos);
      if (!this.started) {
        if (c === 91) {
          this.started = true;
          this.segStart = pos + 1;
        } else if (c !== 32 && c !== 10 && c !== 13 && c !== 9 && c !== 0xfeff) {
          throw new ApiError(200, 'The server\'s answer is not a list.');
        }
        continue;
      }
      if (c === 34) inString = true;
      else if (c === 123 || c === 91) depth++;
      else if (c === 125 || c === 93) {
        if (depth === 0) {
          // The closing bracket of the list.
          this.emit(buf.slice(this.segStart, pos));
          this.closed = true;
          this.buf = '';
          this.rest = buf.slice(pos + 1);
          if (this.rest.trim() !== '') throw new ApiError(200, 'The server\'s answer is not valid JSON.');
          return;
        }
        depth--;
      } else if (c === 44 && depth === 0) this.lastComma = pos;
    }
    Object.assign(this, { pos, depth, inString });
    if (this.lastComma > this.segStart) {
      this.emit(buf.slice(this.segStart, this.lastComma));
      this.buf = buf.slice(this.lastComma + 1);
      this.pos -= this.lastComma + 1;
      this.segStart = 0;
      this.lastComma = -1;
    }
  }

  emit(text) {
    if (text.trim() === '') return;
    let items;
    try {
      items = JSON.parse(`[${text}]`);
    } catch {
      throw new ApiError(200, 'The server\'s answer is not valid JSON.');
    }
    this.count += items.length;
    this.onBatch(items);
  }

  end() {
    if (!this.closed) throw new ApiError(0, 'The server\'s answer ended early. It may have stopped: try again.');
    return this.count;
  }
}

function trailingBackslashes(buf, end) {
  let n = 0;
  for (let i = end - 1; i >= 0 && buf.charCodeAt(i) === 92; i--) n++;
  return n;
}
