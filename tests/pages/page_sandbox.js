// Runs a phone page's inline script in Node against a small stand-in for the browser: elements
// (taken from the page's own markup, with their initial text) that keep textContent, classes and
// data attributes, `hidden` and event listeners; a hand-driven ticker, timers and animation
// frames; a scripted fetch and clock; recorded WebSockets; page visibility; vibration, wake
// lock, confirm and history recorders. Nothing runs by itself: a test resolves
// each request and fires each timer.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { webcrypto } = require('node:crypto');
const vm = require('node:vm');

class FakeElement {
  constructor(text, hidden) {
    this.textContent = text;
    this.dataset = {};
    this.classes = new Set();
    this.classList = {
      toggle: (name, on) => (on ? this.classes.add(name) : this.classes.delete(name)),
    };
    this.hidden = hidden;
    this.listeners = {};
  }

  addEventListener(name, fn) { (this.listeners[name] ??= []).push(fn); }

  // Dispatches an event of `name` with `fields` (its target this element unless given).
  fire(name, fields = {}) {
    const event = { target: this, ...fields };
    for (const fn of this.listeners[name] ?? []) fn(event);
  }
}

// A WebSocket that records what the page sends; the test sets `readyState` and
// `bufferedAmount` as the network would.
class FakeWebSocket {
  constructor(url, page) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.sent = [];
    this.closed = false;
    page.sockets.push(this);
  }

  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.closed = true; this.readyState = 3; }
}

// Values made inside the page's realm are copied out so that strict comparisons hold.
const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// The page file with the texts the serving program puts in (`fills`: marker to text).
function pageText(file, fills) {
  let html = fs.readFileSync(file, 'utf8');
  for (const [marker, text] of Object.entries(fills)) html = html.split(marker).join(text);
  return html;
}

// A reply as fetch() resolves it: `body` is what json() gives (undefined: a body that is not
// JSON, so json() rejects); `headers` maps lower-case names to values.
function reply(status, body, headers = {}) {
  return {
    ok: status >= 200 && status <= 299,
    status,
    headers: { get: (name) => headers[name.toLowerCase()] ?? null },
    json: () => (body === undefined ? Promise.reject(new SyntaxError('not JSON')) : Promise.resolve(body)),
  };
}

// Lets every pending promise continuation run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// A fresh page from `html`. Options: `search` and `hash` of its location, `vibrate` and
// `wakeLock` whether the phone offers them, `hidden` its visibility at load, `confirms` what
// confirm() answers.
function loadPage(html, { search = '', hash = '', vibrate = true, wakeLock = false, hidden = false, confirms = true } = {}) {
  const page = {
    elements: {}, ticks: [], timers: [], requests: [], vibrations: [], wakeLocks: [], confirmed: [],
    urls: [], now: 0, hidden, listeners: {}, frames: [], sockets: [],
  };
  // Each element with an id: its text, and whether the markup gives it the `hidden` attribute.
  const idPattern = /<\w+([^>]*)\bid="([^"]+)"([^>]*)>([^<]*)/g;
  for (const [, before, id, after, text] of html.matchAll(idPattern)) {
    page.elements[id] = new FakeElement(text, /(^|\s)hidden(\s|=|$)/.test(before + ' ' + after));
  }
  const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];

  const navigator = {};
  if (vibrate) navigator.vibrate = (pattern) => page.vibrations.push(copy(pattern));
  if (wakeLock) {
    navigator.wakeLock = {
      request: (type) => new Promise((resolve, reject) => {
        const lock = { type, released: false, listeners: [] };
        lock.addEventListener = (name, fn) => name === 'release' && lock.listeners.push(fn);
        lock.release = () => {
          lock.released = true;
          for (const fn of lock.listeners) fn();
        };
        page.wakeLocks.push({ lock, resolve: () => resolve(lock), reject });
      }),
    };
  }
  let timerIds = 0;
  const document = {
    getElementById: (id) => page.elements[id] ?? null,
    addEventListener: (name, fn) => (page.listeners[name] ??= []).push(fn),
  };
  Object.defineProperty(document, 'hidden', { get: () => page.hidden });
  const context = {
    URLSearchParams,
    AbortController,
    Math,
    crypto: webcrypto,
    location: { search, hash, host: '192.0.2.7:8788' },
    WebSocket: function (url) { return new FakeWebSocket(url, page); },
    requestAnimationFrame: (fn) => page.frames.push(fn),
    history: { replaceState: (state, title, url) => page.urls.push(url) },
    confirm: (question) => {
      page.confirmed.push(question);
      return confirms;
    },
    navigator,
    document,
    performance: { now: () => page.now },
    setInterval: (fn, ms) => page.ticks.push({ fn, ms }),
    setTimeout: (fn, ms) => {
      const timer = { id: ++timerIds, fn, ms, pending: true };
      page.timers.push(timer);
      return timer.id;
    },
    clearTimeout: (id) => {
      for (const timer of page.timers) if (timer.id === id) timer.pending = false;
    },
    fetch: (url, options = {}) =>
      new Promise((resolve, reject) => {
        const request = {
          url, method: options.method ?? 'GET', headers: copy(options.headers) ?? {},
          body: options.body === undefined ? undefined : JSON.parse(options.body),
          options, vibrationsBefore: page.vibrations.length, answered: false,
        };
        request.resolve = (value) => { request.answered = true; resolve(value); };
        request.reject = (error) => { request.answered = true; reject(error); };
        options.signal?.addEventListener('abort', () => request.reject(new Error('AbortError')));
        page.requests.push(request);
      }),
  };
  vm.createContext(context);
  vm.runInContext(script, context);

  page.call = (code) => vm.runInContext(code, context);
  page.tick = (times = 1) => {
    assert.equal(page.ticks.length, 1);
    for (let i = 0; i < times; i++) page.ticks[0].fn();
  };
  // Fires every pending timer set for `ms` milliseconds, as if that long had passed.
  page.fire = (ms) => {
    const due = page.timers.filter((timer) => timer.pending && timer.ms === ms);
    for (const timer of due) {
      timer.pending = false;
      timer.fn();
    }
    return due.length;
  };
  // Runs the animation frames the page asked for so far, as the browser's next frame would.
  page.frame = () => {
    const due = page.frames.splice(0);
    for (const fn of due) fn();
    return due.length;
  };
  page.pendingTimers = (ms) => page.timers.filter((timer) => timer.pending && timer.ms === ms).length;
  page.setHidden = (hidden) => {
    page.hidden = hidden;
    for (const fn of page.listeners.visibilitychange ?? []) fn();
  };
  page.text = (id) => page.elements[id].textContent;
  page.tone = () => page.elements.status.dataset.tone;
  page.warn = () => page.elements.tbox.classes.has('warn');
  page.open = () => page.requests.filter((request) => !request.answered);
  return page;
}

// A list of named tests, run in order by `run` (exit status 1 when one fails).
function suite() {
  const tests = [];
  return {
    test: (name, fn) => tests.push({ name, fn }),
    run: async () => {
      let failed = 0;
      for (const { name, fn } of tests) {
        try {
          await fn();
          console.log(`ok - ${name}`);
        } catch (error) {
          failed++;
          console.log(`not ok - ${name}\n${error.stack}`);
        }
      }
      process.exitCode = failed ? 1 : 0;
    },
  };
}

module.exports = { loadPage, pageText, reply, settle, suite };
