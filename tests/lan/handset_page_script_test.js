// Runs the handset page's inline script in Node against a minimal stand-in for the browser:
// elements that keep textContent and classes, a hand-driven ticker, a scripted fetch and clock,
// and a vibration recorder. Usage: node handset_page_script_test.js path/to/handset_page.html
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const html = fs.readFileSync(process.argv[2], 'utf8');
// The receiver fills in the platform's name when it serves the page; Linux's here.
const script = html.match(/<script>([\s\S]*?)<\/script>/)[1].replace('@PAGE_RECEIVER_NAME@', 'Linux');

class FakeElement {
  constructor() {
    this.textContent = '';
    this.classes = new Set();
    this.classList = {
      toggle: (name, on) => (on ? this.classes.add(name) : this.classes.delete(name)),
    };
  }
}

// A fresh page: `search` is the location's query, `vibrate` whether the phone can vibrate.
function loadPage({ search = '?k=tok23456', vibrate = true } = {}) {
  const page = { elements: {}, ticks: [], requests: [], vibrations: [], now: 0 };
  for (const id of ['lat', 'tbox', 'tdig', 'tbtn', 'status']) page.elements[id] = new FakeElement();
  const navigator = {};
  // Values made inside the page's realm are copied out so that strict comparisons hold.
  const copy = (value) => JSON.parse(JSON.stringify(value));
  if (vibrate) navigator.vibrate = (pattern) => page.vibrations.push(copy(pattern));
  const context = {
    URLSearchParams,
    Math,
    location: { search },
    navigator,
    document: { getElementById: (id) => page.elements[id] },
    performance: { now: () => page.now },
    setInterval: (fn, ms) => page.ticks.push({ fn, ms }),
    fetch: (url, options) =>
      new Promise((resolve, reject) => {
        page.requests.push({ url, options: copy(options), resolve, reject, vibrationsBefore: page.vibrations.length });
      }),
  };
  vm.createContext(context);
  vm.runInContext(script, context);
  page.call = (code) => vm.runInContext(code, context);
  page.tick = (times = 1) => {
    assert.equal(page.ticks.length, 1);
    for (let i = 0; i < times; i++) page.ticks[0].fn();
  };
  page.text = (id) => page.elements[id].textContent;
  page.warn = () => page.elements.tbox.classes.has('warn');
  return page;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('formats minutes and seconds with two digits each', () => {
  const page = loadPage();
  const cases = [[300, '05:00'], [59, '00:59'], [600, '10:00'], [0, '00:00'], [61, '01:01'], [3599, '59:59']];
  for (const [seconds, text] of cases) assert.equal(page.call(`fmt(${seconds})`), text, `fmt(${seconds})`);
});

test('ticks once a second and only while running', () => {
  const page = loadPage();
  assert.equal(page.ticks[0].ms, 1000);
  page.tick(3);
  page.call('paint()');
  assert.deepEqual([page.text('tdig'), page.text('tbtn'), page.warn()], ['05:00', 'Start', false]);
  page.call('togT()');
  assert.equal(page.text('tbtn'), 'Pause');
  page.tick(2);
  assert.equal(page.text('tdig'), '04:58');
});

test('a preset stops the countdown and the next start counts from it', () => {
  const page = loadPage();
  page.call('togT()');
  page.tick(5);
  page.call('setT(600)');
  assert.deepEqual([page.text('tdig'), page.text('tbtn')], ['10:00', 'Start']);
  page.tick(3);
  assert.equal(page.text('tdig'), '10:00');
  page.call('togT()');
  page.tick();
  assert.equal(page.text('tdig'), '09:59');
});

test('reset restores the chosen length and stops', () => {
  const page = loadPage();
  page.call('setT(900)');
  page.call('togT()');
  page.tick(42);
  page.call('rstT()');
  assert.deepEqual([page.text('tdig'), page.text('tbtn')], ['15:00', 'Start']);
});

test('the last minute warns and buzzes, zero buzzes and stops one tick later', () => {
  const page = loadPage();
  page.call('setT(62)');
  page.call('togT()');
  page.tick();
  assert.deepEqual([page.text('tdig'), page.warn(), page.vibrations], ['01:01', false, []]);
  page.tick();
  assert.deepEqual([page.text('tdig'), page.warn(), page.vibrations], ['01:00', true, [[60, 80, 60]]]);
  page.tick(59);
  assert.deepEqual([page.text('tdig'), page.warn(), page.vibrations.length], ['00:01', true, 1]);
  page.tick();
  assert.deepEqual([page.text('tdig'), page.warn(), page.text('tbtn')], ['00:00', false, 'Pause']);
  assert.deepEqual(page.vibrations, [[60, 80, 60], [140, 80, 140]]);
  page.tick();
  assert.deepEqual([page.text('tdig'), page.text('tbtn')], ['00:00', 'Start']);
  page.tick(3);
  assert.equal(page.vibrations.length, 2);
  page.call('togT()');
  assert.deepEqual([page.text('tdig'), page.text('tbtn'), page.warn()], ['01:02', 'Pause', false]);
});

test('each command vibrates before its request, which carries the escaped key', async () => {
  const page = loadPage({ search: '?x=1&k=a%2Bb%26c&k=second' });
  for (const cmd of ['prev', 'next', 'blackout', 'esc']) page.call(`send('${cmd}')`);
  assert.deepEqual(page.vibrations, [22, 22, 60, 22]);
  assert.deepEqual(page.requests.map((r) => r.vibrationsBefore), [1, 2, 3, 4]);
  assert.deepEqual(page.requests.map((r) => r.url), [
    '/api/lan-cmd?k=a%2Bb%26c&cmd=prev',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=next',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=blackout',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=esc',
  ]);
  for (const request of page.requests) assert.deepEqual(request.options, { method: 'POST' });
});

test('a page without a key sends an empty one', () => {
  const page = loadPage({ search: '' });
  page.call("send('next')");
  assert.equal(page.requests[0].url, '/api/lan-cmd?k=&cmd=next');
});

test('replies set the latency line and the status text, the last reply winning', async () => {
  const page = loadPage();
  page.now = 1000;
  page.call("send('next')");
  page.call("send('blackout')");
  page.now = 1012.4;
  page.requests[0].resolve({ ok: true, status: 200 });
  await settle();
  assert.deepEqual([page.text('lat'), page.text('status')], ['12 ms', 'Sent NEXT to Linux (12ms)']);
  page.now = 1030.6;
  page.requests[1].resolve({ ok: false, status: 403 });
  await settle();
  assert.deepEqual([page.text('lat'), page.text('status')], ['31 ms', 'Invalid token \u2014 rescan QR']);

  page.call("send('blackout')");
  page.now = 1040;
  page.requests[2].resolve({ ok: true, status: 204 });
  await settle();
  assert.equal(page.text('status'), 'Sent BLACKOUT to Linux (9ms)');
});

test('a network failure says so and leaves the latency line alone', async () => {
  const page = loadPage();
  page.elements.lat.textContent = 'DIRECT Wi-Fi';
  page.call("send('esc')");
  page.requests[0].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual([page.text('lat'), page.text('status')], ['DIRECT Wi-Fi', 'Wi-Fi unreachable']);
});

test('a phone without vibration still sends and counts down', () => {
  const page = loadPage({ vibrate: false });
  page.call("send('blackout')");
  assert.equal(page.requests.length, 1);
  page.call('setT(61)');
  page.call('togT()');
  page.tick(61);
  assert.equal(page.text('tdig'), '00:00');
});

(async () => {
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
})();
