// Runs the relay's phone page script (the page as the build assembles it) in Node against the
// stand-in for the browser in page_sandbox.js: what each tap sends, when it is sent again, and
// what the page says for each answer of the relay and each state of the room.
// Usage: node relay_page_script_test.js path/to/assembled/relay_page.html
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');

const sandbox = require(path.join(__dirname, 'page_sandbox.js'));
const { reply, settle } = sandbox;

// The relay fills in the receiver's name when it serves the page.
const html = sandbox.pageText(process.argv[2], { '@PAGE_RECEIVER_NAME@': 'Linux' });
const kPin = 'AB12CD';
const kKey = 'k3yK3yk3yK3yk3yK3yk3yQ';
const kNoReceiver = 'No receiver is following this room';
const kJoined = 'A receiver joined by PIN may be following (unconfirmed)';
const kState = { seq: 4, slide: 2, blackout: false };

function loadPage({ room = kPin, key = kKey, ...options } = {}) {
  const page = sandbox.loadPage(html, {
    search: room ? `?room=${room}` : '',
    hash: key ? `#k=${key}` : '',
    ...options,
  });
  page.commands = () => page.requests.filter((request) => request.method === 'POST');
  page.checks = () => page.requests.filter((request) => request.method === 'GET');
  page.status = () => [page.text('status'), page.tone()];
  return page;
}

// A page whose first state read has been answered: a receiver follows the room.
async function followedPage(options) {
  const page = loadPage(options);
  page.checks()[0].resolve(reply(200, { state: kState, log: 256, following: true }));
  await settle();
  return page;
}

const commandReply = (outcome, following = true, joined = false) =>
  reply(200, { state: kState, log: 256, command: { seq: 5, action: 'next', id: 'x' }, outcome, following, joined });

const { test, run } = sandbox.suite();

test('each tap posts its command with a fresh id and a wait, the key in the body only', async () => {
  const page = await followedPage();
  for (const cmd of ['next', 'prev', 'blackout', 'esc']) page.call(`send('${cmd}')`);
  const commands = page.commands();
  // The wait outlasts the relay's deadline and the second in which a command no receiver took
  // gets its outcome.
  assert.deepEqual(commands.map((c) => [c.url, c.body.action, c.body.room, c.body.key, c.body.wait]), [
    ['api/room', 'next', kPin, kKey, 5],
    ['api/room', 'prev', kPin, kKey, 5],
    ['api/room', 'blackout', kPin, kKey, 5],
    ['api/room', 'esc', kPin, kKey, 5],
  ]);
  for (const command of commands) {
    assert.match(command.body.id, /^[0-9a-f]{32}$/);
    assert.equal(command.headers['Content-Type'], 'application/json');
  }
  assert.equal(new Set(commands.map((c) => c.body.id)).size, 4, 'every tap has its own id');
  assert.deepEqual(page.vibrations, [22, 22, 60, 22]);
});

test('a network error or a 504 is retried once with the same id; nothing else is', async () => {
  const networkError = () => new TypeError('Failed to fetch');
  const cases = [
    // [name, answers to the attempts, attempts made, status shown]
    ['answered at once', [commandReply({ pressed: true })], 1, ['Sent NEXT to Linux (0ms)', 'ok']],
    ['a network error, then pressed', [networkError(), commandReply({ pressed: true })], 2,
      ['Sent NEXT to Linux (0ms)', 'ok']],
    ['a 504, then pressed', [reply(504, { error: 'store timeout', id: 'x' }), commandReply({ pressed: true })], 2,
      ['Sent NEXT to Linux (0ms)', 'ok']],
    ['two network errors', [networkError(), networkError()], 2, ['Relay unreachable', 'bad']],
    ['two 504s', [reply(504, {}), reply(504, {})], 2,
      ['The relay did not answer in time: the tap may not have reached the room', 'bad']],
    ['a 503 (never sent to the store)', [reply(503, { error: 'store unavailable' })], 1,
      ['Relay unavailable (503)', 'bad']],
    ['a 404', [reply(404, { error: 'not found' })], 1,
      ["Room not found: it ended, or the link is wrong; rescan the receiver's QR", 'bad']],
    ['a 429', [reply(429, { error: 'too many requests' })], 1, ['Too many tries: wait a minute', 'warn']],
  ];
  for (const [name, answers, attempts, status] of cases) {
    const page = await followedPage();
    page.call("send('next')");
    for (const answer of answers) {
      const open = page.commands().filter((c) => !c.answered);
      assert.equal(open.length, 1, `${name}: one attempt at a time`);
      if (answer instanceof Error) open[0].reject(answer);
      else open[0].resolve(answer);
      await settle();
    }
    const commands = page.commands();
    assert.equal(commands.length, attempts, name);
    assert.ok(commands.every((c) => c.body.id === commands[0].body.id), `${name}: the retry keeps the id`);
    assert.ok(commands.every((c) => c.answered), `${name}: no further attempt`);
    assert.deepEqual(page.status(), status, name);
  }
});

test("a tap shows what the receiver did, and claims no press that it did not report", async () => {
  const cases = [
    ['pressed', commandReply({ pressed: true }), ['Sent NEXT to Linux (23ms)', 'ok']],
    ['refused', commandReply({ pressed: false, reason: 'Grant keyboard access first so Linux allows slide keystrokes.' }),
      ['The receiver could not press the key: Grant keyboard access first so Linux allows slide keystrokes.', 'warn']],
    ['not taken in time', commandReply({ pressed: false, reason: 'the receiver did not take it in time' }),
      ['The receiver could not press the key: the receiver did not take it in time', 'warn']],
    ['no receiver following', commandReply(null, false), [kNoReceiver, 'bad']],
    ['only a receiver joined by PIN', commandReply(null, false, true),
      [`NEXT reached Cloud Room ${kPin} (23ms) \u00B7 a receiver joined by PIN may press it`, 'wait']],
    ['followed, no outcome came', commandReply(null, true),
      [`NEXT reached Cloud Room ${kPin} (23ms) \u00B7 no receiver confirmed it`, 'wait']],
    ['an outcome that does not say pressed', commandReply({ pressed: 'yes' }),
      [`NEXT reached Cloud Room ${kPin} (23ms) \u00B7 no receiver confirmed it`, 'wait']],
    ['a relay that tells neither', reply(200, { state: kState }),
      [`NEXT reached Cloud Room ${kPin} (23ms) \u00B7 no receiver confirmed it`, 'wait']],
  ];
  for (const [name, answer, status] of cases) {
    const page = await followedPage();
    page.now = 1000;
    page.call("send('next')");
    page.now = 1023;
    page.commands()[0].resolve(answer);
    await settle();
    assert.deepEqual(page.status(), status, name);
    assert.equal(page.text('lat'), '23 ms', name);
  }
});

test('the room is read at load and again after each answer, its key in a header', async () => {
  const kTooMany = ['Too many tries: wait a minute', 'warn'];
  const cases = [
    // [name, answer, status shown, milliseconds until the next read (null: none)]
    ['followed', reply(200, { state: kState, log: 256, following: true }), [`Connected to Cloud Room ${kPin}`, 'ok'], 2000],
    ['not followed', reply(200, { state: kState, log: 256, following: false }), [kNoReceiver, 'bad'], 2000],
    ['not followed, joined by PIN', reply(200, { state: kState, log: 256, following: false, joined: true }),
      [kJoined, 'wait'], 2000],
    ['followed, and joined by PIN too', reply(200, { state: kState, log: 256, following: true, joined: true }),
      [`Connected to Cloud Room ${kPin}`, 'ok'], 2000],
    ['a relay that does not say', reply(200, { state: kState }), [`Connected to Cloud Room ${kPin}`, 'wait'], 2000],
    // Read on, a gone room's misses would lock this address out at the relay.
    ['an ended room', reply(404, { error: 'not found' }),
      ["Room not found: it ended, or the link is wrong; rescan the receiver's QR", 'bad'], null],
    ['429 with Retry-After', reply(429, { error: 'too many requests' }, { 'retry-after': '30' }), kTooMany, 30000],
    ['429 without Retry-After', reply(429, { error: 'too many requests' }), kTooMany, 60000],
    ['429 with a Retry-After that is no number', reply(429, {}, { 'retry-after': 'soon' }), kTooMany, 60000],
    ['a relay error', reply(500, {}), ['Relay unavailable (500)', 'bad'], 2000],
  ];
  for (const [name, answer, status, nextMs] of cases) {
    const page = loadPage();
    assert.deepEqual(page.status(), [`Looking for Cloud Room ${kPin}...`, 'wait'], name);
    assert.equal(page.text('pin'), `ROOM PIN: ${kPin}`, name);
    const [check] = page.checks();
    assert.equal(check.url, `api/room?room=${kPin}&phone=1`, name);
    assert.deepEqual(check.headers, { 'X-Room-Key': kKey }, name);
    check.resolve(answer);
    await settle();
    assert.deepEqual(page.status(), status, name);
    assert.deepEqual(page.timers.filter((timer) => timer.pending && timer.ms !== 5000).map((timer) => timer.ms),
      nextMs === null ? [] : [nextMs], name);
    if (nextMs === null) {
      page.setHidden(true);
      page.setHidden(false);
      assert.equal(page.checks().length, 1, `${name}: not read again when shown again`);
    } else {
      page.fire(nextMs);
      assert.equal(page.checks().length, 2, name);
    }
  }

  const page = await followedPage();
  page.fire(2000);
  page.checks()[1].reject(new TypeError('Failed to fetch'));
  await settle();
  assert.deepEqual([...page.status(), page.text('lat')], ['Relay unreachable', 'bad', 'CLOUD']);
  page.setHidden(true);
  assert.equal(page.fire(2000), 0, 'no reads while hidden');
  page.setHidden(false);
  assert.equal(page.checks().length, 3);
  page.checks()[2].resolve(reply(200, { state: kState, log: 256, following: false }));
  await settle();
  assert.deepEqual(page.status(), [kNoReceiver, 'bad'], 'the receiver gone, told without a tap');
});

// A relay that holds reads answers with `seen`: the page sends it back with a wait, so the
// relay answers when the room changes; without it (a relay that does not hold) the page reads
// every 2 s, and after any failure its next read is one answered at once.
test('each read waits at the relay on what the last one saw, and falls back to timed reads', async () => {
  const base = `api/room?room=${kPin}&phone=1`;
  const waits = (page) => page.timers.filter((t) => t.pending && t.ms !== 5000 && t.ms !== 10000).map((t) => t.ms);
  const heldPage = async () => {
    const page = loadPage();
    page.checks()[0].resolve(reply(200, { state: kState, log: 256, following: true, seen: 'a1' }));
    await settle();
    assert.deepEqual(waits(page), [1000], 'read again a second after the answer');
    page.fire(1000);
    const held = page.checks()[1];
    assert.equal(held.url, `${base}&seen=a1&wait=5`);
    assert.deepEqual(held.headers, { 'X-Room-Key': kKey });
    assert.equal(page.pendingTimers(10000), 1, 'given the wait and 5 s more before it gives up');
    return page;
  };

  const cases = [
    // [name, answer to the held read (an Error rejects), status shown, ms to the next read, its url]
    ['the receiver went', reply(200, { state: kState, log: 256, following: false, seen: 'b2' }),
      [kNoReceiver, 'bad'], 1000, `${base}&seen=b2&wait=5`],
    ['its wait is up, nothing changed', reply(200, { state: kState, log: 256, following: true, seen: 'a1' }),
      [`Connected to Cloud Room ${kPin}`, 'ok'], 1000, `${base}&seen=a1&wait=5`],
    ['a relay that does not hold (another behind the same address)', reply(200, { state: kState, log: 256, following: true }),
      [`Connected to Cloud Room ${kPin}`, 'ok'], 2000, base],
    ['a seen that is no string', reply(200, { state: kState, log: 256, following: true, seen: 7 }),
      [`Connected to Cloud Room ${kPin}`, 'ok'], 2000, base],
    ['a network error', new TypeError('Failed to fetch'), ['Relay unreachable', 'bad'], 2000, base],
    ['a relay error', reply(503, { error: 'store unavailable' }), ['Relay unavailable (503)', 'bad'], 2000, base],
    ['a 429', reply(429, { error: 'too many held reads' }, { 'retry-after': '2' }),
      ['Too many tries: wait a minute', 'warn'], 2000, base],
  ];
  for (const [name, answer, status, nextMs, url] of cases) {
    const page = await heldPage();
    if (answer instanceof Error) page.checks()[1].reject(answer);
    else page.checks()[1].resolve(answer);
    await settle();
    assert.deepEqual(page.status(), status, name);
    assert.deepEqual(waits(page), [nextMs], name);
    page.fire(nextMs);
    assert.equal(page.checks().length, 3, name);
    assert.equal(page.checks()[2].url, url, name);
  }

  // A held read that outlasts its wait and 5 s is given up: the phone may have left the network.
  const silent = await heldPage();
  silent.fire(10000);
  await settle();
  assert.deepEqual(silent.status(), ['Relay unreachable', 'bad']);
  silent.fire(2000);
  assert.equal(silent.checks()[2].url, base);

  // A held read answered after a later tap's answer is not shown, nor is what it saw kept: the
  // next read is answered at once and shows the room as it is then.
  const tapped = await heldPage();
  tapped.call("send('next')");
  tapped.commands()[0].resolve(commandReply({ pressed: true }));
  await settle();
  tapped.checks()[1].resolve(reply(200, { state: kState, log: 256, following: false, seen: 'c3' }));
  await settle();
  assert.deepEqual(tapped.status(), ['Sent NEXT to Linux (0ms)', 'ok'], 'the tap is newer');
  tapped.fire(1000);
  assert.equal(tapped.checks()[2].url, base);
  tapped.checks()[2].resolve(reply(200, { state: kState, log: 256, following: false, seen: 'c3' }));
  await settle();
  assert.deepEqual(tapped.status(), [kNoReceiver, 'bad']);

  // Hidden, the read in flight still ends, and none follows until the page is shown again.
  const hidden = await heldPage();
  hidden.setHidden(true);
  hidden.checks()[1].resolve(reply(200, { state: kState, log: 256, following: true, seen: 'a1' }));
  await settle();
  assert.deepEqual(waits(hidden), [], 'nothing while hidden');
  hidden.setHidden(false);
  assert.equal(hidden.checks().length, 3);
  assert.equal(hidden.checks()[2].url, `${base}&seen=a1&wait=5`);

  // A new room's first read is answered at once.
  const moved = await heldPage();
  moved.checks()[1].resolve(reply(200, { state: kState, log: 256, following: true, seen: 'a1' }));
  await settle();
  moved.call('newRoom()');
  moved.commands()[0].resolve(reply(200, { room: 'ZZ99ZZ', key: 'newkey' }));
  await settle();
  moved.fire(1000);
  assert.deepEqual(moved.checks().slice(2).map((c) => c.url), ['api/room?room=ZZ99ZZ&phone=1']);
});

// The relay's reads say whether it keeps a command log (Exit reaches only a receiver that
// follows it) and the creating receiver's key profile (the captions, as the LAN page shows them).
test('Exit shows only when the relay keeps a log, and the captions follow the key profile', async () => {
  const cases = [
    // [name, state read, Exit shown, captions under Prev and Next]
    ['a log, arrows', { state: kState, log: 256, following: true, keys: 'arrows' }, true, ['\u2190 LEFT', 'RIGHT \u2192']],
    ['a log, pages', { state: kState, log: 256, following: true, keys: 'pages' }, true, ['PAGE UP', 'PAGE DOWN']],
    ['a log, no profile told', { state: kState, log: 256, following: true }, true, ['\u2190 LEFT', 'RIGHT \u2192']],
    ['no log', { state: kState, following: true, keys: 'pages' }, false, ['PAGE UP', 'PAGE DOWN']],
    ['a log of 0', { state: kState, log: 0, following: true }, false, ['\u2190 LEFT', 'RIGHT \u2192']],
    ['an unknown profile', { state: kState, log: 256, keys: 'letters' }, true, ['\u2190 LEFT', 'RIGHT \u2192']],
  ];
  for (const [name, state, exit, captions] of cases) {
    const page = loadPage();
    assert.notEqual(page.elements.exit.hidden, false, `${name}: hidden until the relay says`);
    page.checks()[0].resolve(reply(200, state));
    await settle();
    assert.equal(page.elements.exit.hidden, !exit, name);
    assert.equal(page.elements.aux.classes.has('one'), !exit, `${name}: one column without Exit`);
    assert.deepEqual([page.text('prevkey'), page.text('nextkey')], captions, name);
  }
  // The profile can change mid-room: the next read shows it.
  const page = loadPage();
  page.checks()[0].resolve(reply(200, { state: kState, log: 256, following: true, keys: 'pages' }));
  await settle();
  page.fire(2000);
  page.checks()[1].resolve(reply(200, { state: kState, log: 256, following: true, keys: 'arrows' }));
  await settle();
  assert.deepEqual([page.text('prevkey'), page.text('nextkey')], ['\u2190 LEFT', 'RIGHT \u2192']);
});

test('without a room or its key the page sends nothing and says what to do', async () => {
  const cases = [
    ['no room', { room: '', key: '' }, "Scan the receiver's QR, or make a new room and enter its PIN at the receiver", ''],
    ['no key', { key: '' }, "This link has no room key: rescan the receiver's QR", `ROOM PIN: ${kPin}`],
  ];
  for (const [name, options, text, pin] of cases) {
    const page = loadPage({ wakeLock: true, ...options });
    page.call("send('next')");
    await settle();
    assert.deepEqual(page.requests, [], name);
    assert.equal(page.text('status'), text, name);
    assert.equal(page.text('pin'), pin, name);
    assert.equal(page.wakeLocks.length, 0, `${name}: no wake lock without a room`);
  }
});

test('the screen is kept on while a room is open and shown, asked again after the browser lets go', async () => {
  const page = loadPage({ wakeLock: true });
  assert.deepEqual(page.wakeLocks.map((w) => w.lock.type), ['screen']);
  page.setHidden(false);
  assert.equal(page.wakeLocks.length, 1, 'one request at a time');
  page.wakeLocks[0].resolve();
  await settle();
  page.setHidden(false);
  assert.equal(page.wakeLocks.length, 1, 'a held lock is not asked again');

  // Hidden, the browser releases the lock; shown again, the page asks anew.
  page.setHidden(true);
  page.wakeLocks[0].lock.release();
  assert.equal(page.wakeLocks.length, 1, 'not asked while hidden');
  page.setHidden(false);
  assert.equal(page.wakeLocks.length, 2);

  // A refused request is asked again on the next show.
  page.wakeLocks[1].reject(new Error('NotAllowedError'));
  await settle();
  page.setHidden(true);
  page.setHidden(false);
  assert.equal(page.wakeLocks.length, 3);

  const hiddenAtLoad = loadPage({ wakeLock: true, hidden: true });
  assert.equal(hiddenAtLoad.wakeLocks.length, 0);
  // A browser without the API runs the page as before.
  const without = await followedPage();
  assert.deepEqual(without.status(), [`Connected to Cloud Room ${kPin}`, 'ok']);
});

test('a new room is made only after the user confirms, and the page then uses it', async () => {
  const declined = await followedPage({ confirms: false });
  declined.call('newRoom()');
  assert.equal(declined.confirmed.length, 1);
  assert.match(declined.confirmed[0], new RegExp(`leaves room ${kPin}`));
  assert.equal(declined.commands().length, 0);

  const page = await followedPage({ wakeLock: false });
  page.call('newRoom()');
  const [create] = page.commands();
  assert.deepEqual(create.body, { action: 'create', total: 120 });
  create.resolve(reply(200, { room: 'ZZ99ZZ', pairUrl: 'https://relay/?room=ZZ99ZZ', key: 'newkey' }));
  await settle();
  assert.deepEqual(page.urls, ['?room=ZZ99ZZ#k=newkey']);
  assert.deepEqual([page.text('pin'), ...page.status()],
    ['ROOM PIN: ZZ99ZZ', 'Enter PIN ZZ99ZZ at the receiver (Join PIN)', 'bad']);
  page.fire(2000);
  const check = page.checks().at(-1);
  assert.equal(check.url, 'api/room?room=ZZ99ZZ&phone=1');

  // A room found gone stops the reads; a new room starts them again.
  const ended = loadPage();
  ended.checks()[0].resolve(reply(404, { error: 'not found' }));
  await settle();
  ended.call('newRoom()');
  ended.commands()[0].resolve(reply(200, { room: 'YY88YY', key: 'other' }));
  await settle();
  assert.deepEqual(ended.checks().map((c) => c.url), ['api/room?room=AB12CD&phone=1', 'api/room?room=YY88YY&phone=1']);
  assert.deepEqual(check.headers, { 'X-Room-Key': 'newkey' });
  page.call("send('next')");
  assert.deepEqual([page.commands()[1].body.room, page.commands()[1].body.key], ['ZZ99ZZ', 'newkey']);
});

run();
