// Runs the handset page's script (the page as the build assembles it) in Node against the
// stand-in for the browser in tests/pages/page_sandbox.js.
// Usage: node handset_page_script_test.js path/to/assembled/handset_page.html
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');

const sandbox = require(path.join(__dirname, '..', 'pages', 'page_sandbox.js'));
const { reply, settle } = sandbox;

// The receiver fills in the platform's texts when it serves the page; Linux's here.
const kReady = 'Connected to Linux Receiver \u00B7 Zero Dongle';
const html = sandbox.pageText(process.argv[2], {
  '@PAGE_TOP_BAR@': 'LECTERNIX \u00B7 LINUX LAN',
  '@PAGE_CONNECTED@': kReady,
  '@PAGE_RECEIVER_NAME@': 'Linux',
});
const kInvalidToken = 'Invalid token \u2014 rescan QR';
const kUnreachable = 'Wi-Fi unreachable: same Wi-Fi as the computer? Receiver running?';
const kCannotPress = 'The receiver cannot press keys: grant keyboard access on the computer';

// A fresh page: `search` is the location's query, `vibrate` whether the phone can vibrate.
function loadPage({ search = '?k=tok23456', ...options } = {}) {
  const page = sandbox.loadPage(html, { search, ...options });
  page.commands = () => page.requests.filter((request) => request.url.startsWith('/api/lan-cmd'));
  page.checks = () => page.requests.filter((request) => request.url.startsWith('/api/lan-info'));
  // The status line as the user sees it: its text and its colour.
  page.status = () => [page.text('status'), page.tone()];
  page.captions = () => [page.text('prevkey'), page.text('nextkey')];
  return page;
}

// A page whose first state check has been answered `info` (ready and trusted by default).
async function readyPage(options, info = { ok: true, trusted: true }) {
  const page = loadPage(options);
  page.checks()[0].resolve(reply(200, info));
  await settle();
  return page;
}

const { test, run } = sandbox.suite();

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
  assert.deepEqual(page.commands().map((r) => r.vibrationsBefore), [1, 2, 3, 4]);
  assert.deepEqual(page.commands().map((r) => r.url), [
    '/api/lan-cmd?k=a%2Bb%26c&cmd=prev',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=next',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=blackout',
    '/api/lan-cmd?k=a%2Bb%26c&cmd=esc',
  ]);
  for (const request of page.commands()) {
    assert.deepEqual(JSON.parse(JSON.stringify(request.options)), { method: 'POST' });
  }
  assert.equal(page.checks()[0].url, '/api/lan-info?k=a%2Bb%26c');
});

test('a page without a key sends an empty one', () => {
  const page = loadPage({ search: '' });
  page.call("send('next')");
  assert.equal(page.commands()[0].url, '/api/lan-cmd?k=&cmd=next');
  assert.equal(page.checks()[0].url, '/api/lan-info?k=');
});

test('replies set the latency line and the status text, the last reply winning', async () => {
  const page = await readyPage();
  page.now = 1000;
  page.call("send('next')");
  page.call("send('blackout')");
  page.now = 1012.4;
  page.commands()[0].resolve(reply(200, { ok: true, cmd: 'next', pressed: true }));
  await settle();
  assert.deepEqual([page.text('lat'), page.text('status')], ['12 ms', 'Sent NEXT to Linux (12ms)']);
  page.now = 1030.6;
  page.commands()[1].resolve(reply(403, { ok: false, error: 'Invalid key' }));
  await settle();
  assert.deepEqual([page.text('lat'), page.text('status')], ['31 ms', kInvalidToken]);

  page.call("send('blackout')");
  page.now = 1040;
  page.commands()[2].resolve(reply(204, undefined));
  await settle();
  assert.equal(page.text('status'), 'Sent BLACKOUT to Linux (9ms)');
});

test('a network failure says so and clears the latency line', async () => {
  const page = await readyPage();
  page.call("send('next')");
  page.now = 14;
  page.commands()[0].resolve(reply(200, { ok: true, cmd: 'next', pressed: true }));
  await settle();
  assert.equal(page.text('lat'), '14 ms');
  page.call("send('esc')");
  page.commands()[1].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual([page.text('lat'), ...page.status()], ['DIRECT Wi-Fi', kUnreachable, 'bad']);
});

test('a phone without vibration still sends and counts down', () => {
  const page = loadPage({ vibrate: false });
  page.call("send('blackout')");
  assert.equal(page.commands().length, 1);
  page.call('setT(61)');
  page.call('togT()');
  page.tick(61);
  assert.equal(page.text('tdig'), '00:00');
});

test('at load the page checks the receiver and shows its state without a tap', async () => {
  const arrows = ['\u2190 LEFT', 'RIGHT \u2192'];
  const pages = ['PAGE UP', 'PAGE DOWN'];
  const cases = [
    ['ready', reply(200, { ok: true, platform: 'linux', version: '1.0.0', trusted: true }), [kReady, 'ok'], arrows],
    ['ready, page keys', reply(200, { ok: true, trusted: true, keys: 'pages' }), [kReady, 'ok'], pages],
    ['ready, arrow keys named', reply(200, { ok: true, trusted: true, keys: 'arrows' }), [kReady, 'ok'], arrows],
    ['an unknown key profile', reply(200, { ok: true, trusted: true, keys: 'numpad' }), [kReady, 'ok'], arrows],
    ['no keyboard access', reply(200, { ok: true, trusted: false, keys: 'pages' }), [kCannotPress, 'warn'], pages],
    ['a wrong key', reply(403, { ok: false, error: 'Invalid key' }), [kInvalidToken, 'bad'], arrows],
    ['a body that is not JSON', reply(200, undefined), [kReady, 'ok'], arrows],
  ];
  for (const [name, answer, status, captions] of cases) {
    const page = loadPage();
    assert.deepEqual(page.status(), ['Looking for the receiver...', 'wait'], name);
    assert.equal(page.checks().length, 1, name);
    assert.equal(page.commands().length, 0, name);
    page.checks()[0].resolve(answer);
    await settle();
    assert.deepEqual(page.status(), status, name);
    assert.deepEqual(page.captions(), captions, name);
    assert.equal(page.text('lat'), 'DIRECT Wi-Fi', name);
    // Whatever the answer, the next check comes 2 s later, and nothing else is waiting.
    assert.deepEqual(page.timers.filter((timer) => timer.pending).map((timer) => timer.ms), [2000], name);
  }

  const gone = loadPage();
  gone.checks()[0].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual(gone.status(), [kUnreachable, 'bad']);
});

test("a tap's answer tells pressed, refused, where it landed, or sent for an older receiver", async () => {
  const title = 'deck.odp \u2014 LibreOffice Impress';
  const cases = [
    ['pressed', reply(200, { ok: true, cmd: 'next', pressed: true }), ['Sent NEXT to Linux (12ms)', 'ok'], '12 ms'],
    ['pressed, with the window', reply(200, { ok: true, cmd: 'next', pressed: true, window: title }),
      [`Sent NEXT to Linux (12ms) \u00B7 ${title}`, 'ok'], '12 ms'],
    ['an empty window title', reply(200, { ok: true, cmd: 'next', pressed: true, window: '' }),
      ['Sent NEXT to Linux (12ms)', 'ok'], '12 ms'],
    ['a window that is not a text', reply(200, { ok: true, cmd: 'next', pressed: true, window: 7 }),
      ['Sent NEXT to Linux (12ms)', 'ok'], '12 ms'],
    ['refused with its reason', reply(200, { ok: true, cmd: 'next', pressed: false, reason: 'receiver busy' }),
      ['The receiver could not press the key: receiver busy', 'warn'], '12 ms'],
    ['refused without a reason', reply(200, { ok: true, cmd: 'next', pressed: false }),
      ['The receiver could not press the key: no reason given', 'warn'], '12 ms'],
    ['an older receiver', reply(200, { ok: true, cmd: 'next' }), ['Sent NEXT to Linux (12ms)', 'ok'], '12 ms'],
    ['a wrong key', reply(403, { ok: false, error: 'Invalid key' }), [kInvalidToken, 'bad'], '12 ms'],
  ];
  for (const [name, answer, status, latency] of cases) {
    const page = await readyPage();
    page.now = 100;
    page.call("send('next')");
    page.now = 112;
    page.commands()[0].resolve(answer);
    await settle();
    assert.deepEqual(page.status(), status, name);
    assert.equal(page.text('lat'), latency, name);
  }
});

test('the receiver is checked again 2 s after each answer, and never while the page is hidden', async () => {
  const page = await readyPage();
  assert.equal(page.pendingTimers(2000), 1);
  page.fire(2000);
  assert.equal(page.checks().length, 2);
  // While a check is unanswered no other starts.
  assert.equal(page.pendingTimers(2000), 0);
  page.checks()[1].resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.equal(page.pendingTimers(2000), 1);

  page.setHidden(true);
  assert.equal(page.fire(2000), 0, 'hiding the page cancels the next check');
  assert.equal(page.checks().length, 2);
  page.setHidden(false);
  assert.equal(page.checks().length, 3, 'shown again, it checks at once');
  page.setHidden(true);
  page.checks()[2].resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.equal(page.pendingTimers(2000), 0, 'an answer while hidden schedules nothing');
  page.setHidden(false);
  assert.equal(page.checks().length, 4);
  page.setHidden(false);
  assert.equal(page.checks().length, 4, 'a second "shown" while checking starts no second check');

  const hiddenAtLoad = loadPage({ hidden: true });
  assert.equal(hiddenAtLoad.checks().length, 0);
  hiddenAtLoad.setHidden(false);
  assert.equal(hiddenAtLoad.checks().length, 1);
});

test('the receiver going away and coming back shows without a tap', async () => {
  const page = await readyPage();
  page.call("send('next')");
  page.now = 9;
  page.commands()[0].resolve(reply(200, { ok: true, cmd: 'next', pressed: true }));
  await settle();
  assert.equal(page.text('lat'), '9 ms');

  page.fire(100);
  page.checks()[1].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual([...page.status(), page.text('lat')], [kUnreachable, 'bad', 'DIRECT Wi-Fi']);

  // A check that gets no answer gives up after 4 s and counts as unreachable too.
  page.fire(2000);
  assert.equal(page.fire(4000), 1);
  await settle();
  assert.deepEqual(page.status(), [kUnreachable, 'bad']);

  page.fire(2000);
  page.checks()[3].resolve(reply(200, { ok: true, trusted: false }));
  await settle();
  assert.deepEqual(page.status(), [kCannotPress, 'warn']);
  page.fire(2000);
  page.checks()[4].resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.deepEqual(page.status(), [kReady, 'ok']);
});

test("a check keeps a tap's line that says the same state, and never overrides a later tap", async () => {
  const page = await readyPage();
  page.call("send('next')");
  page.commands()[0].resolve(reply(200, { ok: true, cmd: 'next', pressed: true }));
  await settle();
  page.fire(100);
  page.checks()[1].resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.deepEqual(page.status(), ['Sent NEXT to Linux (0ms)', 'ok'], 'still ready: the tap stays');
  page.fire(400);
  page.checks()[2].resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.deepEqual(page.status(), ['Sent NEXT to Linux (0ms)', 'ok']);

  // A refusal's own reason stays while the receiver still cannot press keys.
  page.call("send('prev')");
  page.commands()[1].resolve(reply(200, { ok: true, cmd: 'prev', pressed: false, reason: 'Grant keyboard access first' }));
  await settle();
  page.fire(2000);
  page.checks()[3].resolve(reply(200, { ok: true, trusted: false }));
  await settle();
  assert.deepEqual(page.status(), ['The receiver could not press the key: Grant keyboard access first', 'warn']);

  // A check asked before a tap and answered after it is stale.
  page.fire(2000);
  page.call("send('next')");
  page.commands()[2].resolve(reply(200, { ok: true, cmd: 'next', pressed: true }));
  await settle();
  page.checks()[4].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual(page.status(), ['Sent NEXT to Linux (0ms)', 'ok']);
  assert.equal(page.text('lat'), '0 ms');

  // A fresh check (soon after the pressed tap) that finds the receiver gone replaces the tap's line.
  page.fire(100);
  page.checks()[5].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual(page.status(), [kUnreachable, 'bad']);
});
// The slide parts as the user sees them: [number shown, its text, notes shown, their text].
function slideView(page) {
  const e = page.elements;
  return [!e['slide-number'].hidden, e['slide-number'].textContent,
    !e['slide-notes'].hidden, e['slide-notes-text'].textContent];
}

test('the slide number and notes show only while an answer carries a valid slide', async () => {
  const page = await readyPage();
  assert.deepEqual(slideView(page), [false, '', false, ''], 'nothing before any answer tells');
  const cases = [
    ['a slide with notes', { number: 4, count: 12, notes: 'Thank the <b>hosts</b> & go' },
      [true, 'Slide 4 / 12', true, 'Thank the <b>hosts</b> & go']],
    ['a slide without notes', { number: 1, count: 3 }, [true, 'Slide 1 / 3', false, '']],
    ['empty notes', { number: 2, count: 3, notes: '' }, [true, 'Slide 2 / 3', false, '']],
    ['notes that are no text', { number: 2, count: 3, notes: 7 }, [true, 'Slide 2 / 3', false, '']],
    ['no slide field', undefined, [false, '', false, '']],
    ['null', null, [false, '', false, '']],
    ['number beyond the count', { number: 13, count: 12, notes: 'x' }, [false, '', false, '']],
    ['number 0', { number: 0, count: 12 }, [false, '', false, '']],
    ['a fraction', { number: 1.5, count: 12 }, [false, '', false, '']],
    ['numbers as text', { number: '4', count: '12' }, [false, '', false, '']],
    ['not an object', 'Slide 4 / 12', [false, '', false, '']],
  ];
  for (const [name, slide, view] of cases) {
    page.call("send('next')");
    page.commands().at(-1).resolve(reply(200, { ok: true, cmd: 'next', pressed: true, slide }));
    await settle();
    assert.deepEqual(slideView(page), view, name);
  }
});

test('the state check shows the slide changed on the computer, and an older answer never overrides a newer one', async () => {
  const page = await readyPage();
  page.fire(2000);
  page.checks().at(-1).resolve(reply(200, { ok: true, trusted: true, slide: { number: 5, count: 9 } }));
  await settle();
  assert.deepEqual(slideView(page), [true, 'Slide 5 / 9', false, '']);

  // A check asked before a tap answers after it: the tap's slide stays.
  page.fire(2000);
  const check = page.checks().at(-1);
  page.call("send('next')");
  page.commands().at(-1).resolve(reply(200, { ok: true, cmd: 'next', pressed: true, slide: { number: 6, count: 9 } }));
  await settle();
  check.resolve(reply(200, { ok: true, trusted: true, slide: { number: 5, count: 9 } }));
  await settle();
  assert.deepEqual(slideView(page), [true, 'Slide 6 / 9', false, '']);

  // The program quits: the next check (soon after the tap) has no slide, and the number goes.
  page.fire(100);
  page.checks().at(-1).resolve(reply(200, { ok: true, trusted: true }));
  await settle();
  assert.deepEqual(slideView(page), [false, '', false, '']);
});

test('after a pressed tap the status is read 100 ms and 400 ms later for the slide the program turned to', async () => {
  const page = await readyPage();
  assert.equal(page.pendingTimers(2000), 1);
  // The tap's answer has the slide as it was before the press.
  page.call("send('next')");
  page.commands().at(-1).resolve(reply(200, { ok: true, cmd: 'next', pressed: true, slide: { number: 1, count: 5 } }));
  await settle();
  assert.deepEqual([page.pendingTimers(100), page.pendingTimers(2000)], [1, 0], 'the next check comes forward');
  assert.deepEqual(slideView(page), [true, 'Slide 1 / 5', false, '']);
  page.fire(100);
  page.checks().at(-1).resolve(reply(200, { ok: true, trusted: true, slide: { number: 2, count: 5 } }));
  await settle();
  assert.deepEqual(slideView(page), [true, 'Slide 2 / 5', false, '']);
  // One more, for a program slower to turn, then back to every 2 s.
  assert.equal(page.pendingTimers(400), 1);
  page.fire(400);
  page.checks().at(-1).resolve(reply(200, { ok: true, trusted: true, slide: { number: 2, count: 5 } }));
  await settle();
  assert.deepEqual([page.pendingTimers(100), page.pendingTimers(400), page.pendingTimers(2000)], [0, 0, 1]);

  // A refused tap turned nothing: the checks keep their pace.
  page.call("send('next')");
  page.commands().at(-1).resolve(reply(200, { ok: true, cmd: 'next', pressed: false, reason: 'no' }));
  await settle();
  assert.deepEqual([page.pendingTimers(100), page.pendingTimers(2000)], [0, 1]);

  // A tap answered while a check is under way: the check after it comes 100 ms after its answer.
  page.fire(2000);
  const check = page.checks().at(-1);
  page.call("send('next')");
  page.commands().at(-1).resolve(reply(200, { ok: true, cmd: 'next', pressed: true, slide: { number: 2, count: 5 } }));
  await settle();
  assert.equal(page.pendingTimers(100), 0, 'no second check while one is under way');
  check.resolve(reply(200, { ok: true, trusted: true, slide: { number: 2, count: 5 } }));
  await settle();
  assert.equal(page.pendingTimers(100), 1);
});

// A page whose pointer pad is open, the receiver having said `pointer` in its state.
async function pointerPage(pointer) {
  const page = await readyPage({}, { ok: true, trusted: true, ...(pointer === undefined ? {} : { pointer }) });
  page.call('openPointer()');
  page.pad = page.elements['pointer-pad'];
  page.drag = (points) => {
    page.pad.fire('pointerdown', { pointerId: 1, clientX: points[0][0], clientY: points[0][1] });
    for (const [x, y, at] of points.slice(1)) {
      if (at !== undefined) page.now = at;
      page.pad.fire('pointermove', { pointerId: 1, clientX: x, clientY: y });
    }
  };
  return page;
}

test('the pointer pad opens from its control in the timer\'s place and one tap closes it', async () => {
  const page = await pointerPage(true);
  const e = page.elements;
  assert.deepEqual([e['pointer-pad'].hidden, e['pointer-open'].hidden, e.tbox.hidden], [false, true, true]);
  assert.equal(page.text('pointer-note'), 'Drag to move the pointer');
  assert.equal(page.sockets.length, 1);
  assert.equal(page.sockets[0].url, 'ws://192.0.2.7:8788/api/lan-pointer?k=tok23456');
  page.call('closePointer()');
  assert.deepEqual([e['pointer-pad'].hidden, e['pointer-open'].hidden, e.tbox.hidden], [true, false, false]);
  assert.equal(page.sockets[0].closed, true);
  assert.equal(page.commands().length, 0, 'opening and closing the pad press no key');
});

test('a receiver that does not offer the pointer is told so on the pad, and nothing is sent', async () => {
  for (const pointer of [undefined, false, 'yes']) {
    const page = await pointerPage(pointer);
    assert.equal(page.text('pointer-note'), 'The receiver does not offer the pointer', String(pointer));
    page.drag([[10, 10], [30, 40], [50, 70]]);
    page.frame();
    assert.equal(page.sockets.length, 0, String(pointer));
    assert.equal(page.frames.length, 0, 'no frame is asked for');
  }
});

test('a drag sends its moves merged per animation frame, and waits while the channel is behind', async () => {
  const page = await pointerPage(true);
  const socket = page.sockets[0];
  socket.readyState = 1;
  page.now = 1000;
  page.drag([[100, 100], [103, 104, 1004], [110, 101, 1008]]);
  assert.equal(page.frames.length, 1, 'one frame for the moves of one frame');
  page.now = 1016;
  page.frame();
  assert.deepEqual(socket.sent, [{ dx: 10, dy: 1, ms: 16 }]);

  // Behind: nothing more goes out, what comes is merged, and goes once the channel drains.
  socket.bufferedAmount = 4096;
  page.pad.fire('pointermove', { pointerId: 1, clientX: 120, clientY: 101 });
  page.frame();
  page.pad.fire('pointermove', { pointerId: 1, clientX: 125, clientY: 95 });
  page.frame();
  assert.equal(socket.sent.length, 1);
  socket.bufferedAmount = 0;
  page.now = 1050;
  page.frame();
  assert.deepEqual(socket.sent.at(-1), { dx: 15, dy: -6, ms: 34 });

  // Another finger, and moves after the lift, move nothing.
  page.pad.fire('pointermove', { pointerId: 2, clientX: 300, clientY: 300 });
  page.pad.fire('pointerup', { pointerId: 1 });
  page.pad.fire('pointermove', { pointerId: 1, clientX: 200, clientY: 200 });
  page.frame();
  assert.equal(socket.sent.length, 2);
  assert.equal(page.commands().length, 0, 'the pad never presses a key');
});

test('a channel not yet open keeps the motion until it opens', async () => {
  const page = await pointerPage(true);
  const socket = page.sockets[0];
  page.now = 0;
  page.drag([[0, 0], [4, 0, 10]]);
  page.frame();
  assert.deepEqual(socket.sent, []);
  socket.readyState = 1;
  page.now = 30;
  page.frame();
  assert.deepEqual(socket.sent, [{ dx: 4, dy: 0, ms: 30 }]);
});

test('a receiver that says the pointer cannot move is shown on the pad, and the motion stops', async () => {
  const page = await pointerPage(true);
  const socket = page.sockets[0];
  socket.readyState = 1;
  // Anything else the channel may carry changes nothing.
  for (const data of ['not json', 'null', '{"pointer":true}', '[]']) socket.onmessage({ data });
  assert.equal(page.text('pointer-note'), 'Drag to move the pointer');
  page.now = 0;
  page.drag([[0, 0], [5, 5, 10]]);
  socket.onmessage({ data: JSON.stringify({ pointer: false, reason: 'no <b>uinput</b> access' }) });
  assert.equal(page.text('pointer-note'), 'The receiver does not offer the pointer: no <b>uinput</b> access');
  page.now = 20;
  page.frame();
  page.pad.fire('pointermove', { pointerId: 1, clientX: 50, clientY: 50 });
  page.frame();
  assert.deepEqual(socket.sent, [], 'nothing is sent after the refusal');
});

run();
