// The handset page as a phone user meets it: Debian's chromium at phone size opens the pairing
// link that the real receiver printed, and every tap has to arrive as one key press in the
// x11_probe window that holds the focus on this X display.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    assertPhoneLayout, Child, findOnPath, kPhone, kPhoneLandscape, outputDir, Phone, Probe, Receiver,
} from './harness.mjs';

const kButtons = [
    { label: 'Next', command: 'next', key: 'Right', buzz: [22] },
    { label: 'Prev', command: 'prev', key: 'Left', buzz: [22] },
    { label: 'Blackout (B)', command: 'blackout', key: 'b', buzz: [60] },
    { label: 'Exit (Esc)', command: 'esc', key: 'Escape', buzz: [22] },
];

const kInvalidToken = 'Invalid token — rescan QR';
const kReady = 'Connected to Linux Receiver · Zero Dongle';
const kUnreachable = 'Wi-Fi unreachable: same Wi-Fi as the computer? Receiver running?';
const kCannotPress = 'The receiver cannot press keys: grant keyboard access on the computer';
// A receiver whose keyboard backend cannot press: the portal with no session bus to reach.
const kNoKeyboard = { keyboard: 'portal', env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } };

// A picture of the page as it is now, for the record of each state.
async function shot(page, name) {
    const dir = path.join(outputDir(), 'shots');
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Runs in the page before its own script: records every vibration and every command request in
// one list, in the order the page made them, and the start of each command request in
// milliseconds since the epoch. The page's own state checks (/api/lan-info) are not recorded.
function recordVibrationAndRequests() {
    const events = [];
    window.recordedEvents = events;
    window.requestStarts = [];
    Object.defineProperty(Navigator.prototype, 'vibrate', {
        configurable: true,
        value(pattern) {
            events.push(['vibrate', [].concat(pattern)]);
            return true;
        },
    });
    const realFetch = window.fetch;
    window.fetch = function (input, init) {
        const url = new URL(input instanceof Request ? input.url : String(input), location.href);
        if (url.pathname === '/api/lan-info') return realFetch.call(this, input, init);
        events.push(['request', (init?.method ?? 'GET').toUpperCase(), url.pathname + url.search]);
        window.requestStarts.push(performance.timeOrigin + performance.now());
        return realFetch.call(this, input, init);
    };
}

let probe;
before(async () => {
    probe = await Probe.start();
});
after(async () => {
    await probe?.stop();
});

// A fresh receiver and a fresh phone browser for one test, both ended when the test ends.
async function rig(t, { initScript, clock = false, receiver: receiverOptions, viewport } = {}) {
    const receiver = await Receiver.start(receiverOptions);
    t.after(() => receiver.stop());
    const phone = await Phone.open({ initScript, viewport });
    t.after(() => phone.close());
    if (clock) await phone.page.clock.install();
    probe.skipAll();
    return { receiver, phone, page: phone.page };
}

// Taps `label`, then waits for the status line of the reply to that tap (the line is blanked
// first, so an earlier reply cannot pass for this one). Resolves with the status text.
async function tapAndWaitForStatus(phone, label, pattern) {
    await phone.setText('status', '');
    await phone.tap(label);
    const match = await phone.waitForText('status', pattern);
    return match;
}

// The line after a pressed key: the receiver names the focused window, the probe's.
function sentPattern(command) {
    return new RegExp(`^Sent ${command.toUpperCase()} to Linux \\((\\d+)ms\\) · lecternix key probe$`);
}

test('the pairing link opens the page at phone size in its initial state', async (t) => {
    const { receiver, phone, page } = await rig(t);
    assert.match(receiver.link, /^http:\/\/\d+\.\d+\.\d+\.\d+:\d+\/\?k=[a-hjkmnp-z2-9]{8}$/);

    await page.goto(receiver.pageUrl);
    assert.equal(await page.title(), 'Lecternix Direct LAN Remote');
    assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]),
        [kPhone.width, kPhone.height], 'the page must lay itself out for the phone width');
    assert.equal(await phone.text('tdig'), '05:00');
    assert.equal(await phone.text('tbtn'), 'Start');
    assert.equal(await phone.text('lat'), 'DIRECT Wi-Fi');
    assert.deepEqual(await phone.waitForStatus(kReady), { text: kReady, colour: 'green' });
    assert.deepEqual(await phone.page.evaluate(() => [document.getElementById('prevkey').textContent,
        document.getElementById('nextkey').textContent]), ['← LEFT', 'RIGHT →']);
    assert.equal(await page.locator('#tbox').evaluate((box) => box.classList.contains('warn')), false);

    await page.screenshot({ path: path.join(outputDir(), 'handset-phone.png') });
    await shot(page, 'lan-ready-portrait');
    assertPhoneLayout(await phone.layout(), kPhone);
});

test('on its side at 844×390 every control and the status line fit, none below 44 px', async (t) => {
    const { receiver, phone, page } = await rig(t, { viewport: kPhoneLandscape });
    await page.goto(receiver.pageUrl);
    await phone.waitForStatus(kReady);
    assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]),
        [kPhoneLandscape.width, kPhoneLandscape.height]);
    assertPhoneLayout(await phone.layout(), kPhoneLandscape);
    const [, ms] = await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
    assert.equal(await phone.text('lat'), `${ms} ms`);
    await probe.expectKey('Right');
    await shot(page, 'lan-sent-landscape');
});

test('pinch zoom is allowed, while no part of the page zooms on a double tap', async (t) => {
    const { receiver, phone, page } = await rig(t);
    await page.goto(receiver.pageUrl);
    await phone.waitForStatus(kReady);
    const viewport = await page.evaluate(() => document.querySelector('meta[name=viewport]').content);
    assert.equal(viewport, 'width=device-width,initial-scale=1', 'pinch zoom must not be locked');
    // Controls are checked by assertPhoneLayout; the page around them takes the same setting,
    // so a double tap between two buttons does not zoom either.
    assert.deepEqual(await page.evaluate(() => [document.documentElement, document.body]
        .map((element) => getComputedStyle(element).touchAction)), ['manipulation', 'manipulation']);
});

test('each button reaches the focused window as its key, once, in tap order', async (t) => {
    const { receiver, phone, page } = await rig(t);
    await page.goto(receiver.pageUrl);

    for (const button of kButtons) {
        await t.test(button.label, async () => {
            const [, ms] = await tapAndWaitForStatus(phone, button.label, sentPattern(button.command));
            assert.equal(await phone.text('lat'), `${ms} ms`);
            assert.equal((await phone.status()).colour, 'green');
            if (button.command === 'next') await shot(page, 'lan-pressed');
            await probe.expectKey(button.key);
            await receiver.expectActivity(button.command);
        });
    }
    // One more tap: its key must be the very next event, so none of the taps above delivered a
    // second key press, and its activity line must be #5.
    await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
    await probe.expectKey('Right');
    await receiver.expectActivity('next');
});

test('each tap vibrates before its request: 60 ms for Blackout, 22 ms otherwise', async (t) => {
    const { receiver, phone, page } = await rig(t, { initScript: recordVibrationAndRequests });
    await page.goto(receiver.pageUrl);

    for (const button of kButtons) {
        await t.test(button.label, async () => {
            await page.evaluate(() => window.recordedEvents.splice(0));
            await tapAndWaitForStatus(phone, button.label, sentPattern(button.command));
            assert.deepEqual(await page.evaluate(() => window.recordedEvents), [
                ['vibrate', button.buzz],
                ['request', 'POST', `/api/lan-cmd?k=${receiver.token}&cmd=${button.command}`],
            ]);
            await probe.expectKey(button.key);
        });
    }
});

describe('countdown', () => {
    // The page's timer state as the user sees it.
    async function shown(phone) {
        return {
            digits: await phone.text('tdig'),
            button: await phone.text('tbtn'),
            warn: await phone.page.locator('#tbox').evaluate((box) => box.classList.contains('warn')),
        };
    }

    function seconds(phone, count) {
        return phone.page.clock.runFor(count * 1000);
    }

    async function openCountdown(t, options = {}) {
        const session = await rig(t, { clock: true, ...options });
        const requests = [];
        // The page's own state checks go on while it counts down; commands must not.
        session.page.on('request', (request) => {
            if (['fetch', 'xhr'].includes(request.resourceType()) &&
                !new URL(request.url()).pathname.startsWith('/api/lan-info')) {
                requests.push(request.url());
            }
        });
        await session.page.goto(session.receiver.pageUrl);
        // Paused, the page's clock moves only by `seconds`: a slow machine's own time would
        // otherwise add a second to what the test counts.
        await session.page.clock.pauseAt(Date.now() + 1000);
        requests.length = 0;
        t.after(() => assert.deepEqual(requests, [], 'the countdown must send no command'));
        return session;
    }

    test('presets stop the countdown and set 05:00, 10:00 and 15:00', async (t) => {
        const { phone } = await openCountdown(t);
        await phone.tap('Start');
        for (const [label, digits, afterOne] of [
            ['10m', '10:00', '09:59'],
            ['5m', '05:00', '04:59'],
            ['15m', '15:00', '14:59'],
        ]) {
            await t.test(label, async () => {
                await seconds(phone, 3);
                assert.notEqual((await shown(phone)).digits, digits);
                await phone.tap(label);
                assert.deepEqual(await shown(phone), { digits, button: 'Start', warn: false });
                await seconds(phone, 5);
                assert.equal((await shown(phone)).digits, digits, 'a preset leaves it stopped');
                await phone.tap('Start');
                await seconds(phone, 1);
                assert.deepEqual(await shown(phone), { digits: afterOne, button: 'Pause', warn: false });
            });
        }
    });

    test('Start counts down, Pause holds the time, Start goes on from there', async (t) => {
        const { phone } = await openCountdown(t);
        await phone.tap('Start');
        assert.deepEqual(await shown(phone), { digits: '05:00', button: 'Pause', warn: false });
        await seconds(phone, 2);
        assert.equal((await shown(phone)).digits, '04:58');
        await phone.tap('Pause');
        await seconds(phone, 5);
        assert.deepEqual(await shown(phone), { digits: '04:58', button: 'Start', warn: false });
        await phone.tap('Start');
        await seconds(phone, 1);
        assert.deepEqual(await shown(phone), { digits: '04:57', button: 'Pause', warn: false });
    });

    test('the last minute warns, zero buzzes, holds Pause one second, then stops', async (t) => {
        const { phone, page } = await openCountdown(t, { initScript: recordVibrationAndRequests });
        const vibrations = () => page.evaluate(() => window.recordedEvents.map((event) => event[1]));
        await phone.tap('Start');
        await seconds(phone, 239);
        assert.deepEqual(await shown(phone), { digits: '01:01', button: 'Pause', warn: false });
        assert.deepEqual(await vibrations(), []);

        for (let left = 60; left >= 1; --left) {
            await seconds(phone, 1);
            const digits = left === 60 ? '01:00' : `00:${String(left).padStart(2, '0')}`;
            assert.deepEqual(await shown(phone), { digits, button: 'Pause', warn: true });
            if (left === 60) assert.deepEqual(await vibrations(), [[60, 80, 60]]);
        }
        assert.deepEqual(await vibrations(), [[60, 80, 60]], 'one warning vibration only');

        await seconds(phone, 1);
        assert.deepEqual(await shown(phone), { digits: '00:00', button: 'Pause', warn: false });
        assert.deepEqual(await vibrations(), [[60, 80, 60], [140, 80, 140]]);
        await seconds(phone, 1);
        assert.deepEqual(await shown(phone), { digits: '00:00', button: 'Start', warn: false });
        await seconds(phone, 5);
        assert.deepEqual(await shown(phone), { digits: '00:00', button: 'Start', warn: false });
        assert.equal((await vibrations()).length, 2);
    });

    test('Start at zero begins again from the last chosen length', async (t) => {
        const { phone } = await openCountdown(t);
        await phone.tap('10m');
        await phone.tap('Start');
        await seconds(phone, 601);
        assert.deepEqual(await shown(phone), { digits: '00:00', button: 'Start', warn: false });
        await phone.tap('Start');
        assert.deepEqual(await shown(phone), { digits: '10:00', button: 'Pause', warn: false });
        await seconds(phone, 1);
        assert.equal((await shown(phone)).digits, '09:59');
    });

    test('Reset restores the chosen length and stops, while running and at zero', async (t) => {
        const { phone } = await openCountdown(t);
        await phone.tap('15m');
        await phone.tap('Start');
        await seconds(phone, 7);
        assert.equal((await shown(phone)).digits, '14:53');
        await phone.tap('Reset');
        await seconds(phone, 3);
        assert.deepEqual(await shown(phone), { digits: '15:00', button: 'Start', warn: false });

        await phone.tap('Start');
        await seconds(phone, 901);
        assert.equal((await shown(phone)).digits, '00:00');
        await phone.tap('Reset');
        assert.deepEqual(await shown(phone), { digits: '15:00', button: 'Start', warn: false });
    });
});

test('a missing or wrong key is refused and no key reaches the window', async (t) => {
    const { receiver, phone, page } = await rig(t);
    const wrongKeys = [
        ['no query', '/'],
        ['no k item', '/?room=1'],
        ['empty k', '/?k='],
        ['token less its last character', `/?k=${receiver.token.slice(0, -1)}`],
        ['token with one more character', `/?k=${receiver.token}a`],
        ['token in upper case', `/?k=${receiver.token.toUpperCase()}`],
        // Sent unescaped, this key would become the right token followed by cmd=esc.
        ['token followed by reserved characters', `/?k=${encodeURIComponent(`${receiver.token}&cmd=esc`)}`],
    ];
    for (const [name, target] of wrongKeys) {
        await t.test(name, async () => {
            await page.goto(`${receiver.origin}${target}`);
            // Told at load, before any tap.
            assert.deepEqual(await phone.waitForStatus(kInvalidToken), { text: kInvalidToken, colour: 'red' });
            assert.equal(await phone.text('lat'), 'DIRECT Wi-Fi');
            if (name === 'empty k') await shot(page, 'lan-wrong-key');
            await tapAndWaitForStatus(phone, 'Next', new RegExp(`^${kInvalidToken}$`));
            assert.match(await phone.text('lat'), /^\d+ ms$/);
        });
    }
    // A good tap now: its key must be the first event the window sees since the refused taps,
    // and its activity line #1.
    await page.goto(receiver.pageUrl);
    await tapAndWaitForStatus(phone, 'Prev', sentPattern('prev'));
    await probe.expectKey('Left');
    await receiver.expectActivity('prev');
});

test('the receiver stopping is told without a tap, and a tap then clears the latency', async (t) => {
    const { receiver, phone, page } = await rig(t);
    await page.goto(receiver.pageUrl);
    await phone.waitForStatus(kReady);
    const [, ms] = await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
    assert.equal(await phone.text('lat'), `${ms} ms`);
    await probe.expectKey('Right');
    await receiver.stop();

    assert.deepEqual(await phone.waitForStatus(kUnreachable), { text: kUnreachable, colour: 'red' });
    assert.equal(await phone.text('lat'), 'DIRECT Wi-Fi', 'a stale latency must not stay');
    await shot(page, 'lan-unreachable');
    for (const label of ['Next', 'Blackout (B)']) {
        await tapAndWaitForStatus(phone, label, new RegExp(`^${kUnreachable.replace(/[?.]/g, '\\$&')}$`));
        assert.equal(await phone.text('lat'), 'DIRECT Wi-Fi');
    }

    // Started again on the same port, the receiver has drawn a new token: the page, still
    // holding the old one, says so without a tap.
    const again = await Receiver.start({ port: receiver.port });
    t.after(() => again.stop());
    assert.deepEqual(await phone.waitForStatus(kInvalidToken), { text: kInvalidToken, colour: 'red' });
});

test('a receiver that cannot press keys says so at load, and a tap is refused with its reason', async (t) => {
    const { receiver, phone, page } = await rig(t, { receiver: kNoKeyboard });
    await page.goto(receiver.pageUrl);
    assert.deepEqual(await phone.waitForStatus(kCannotPress), { text: kCannotPress, colour: 'orange' });
    await shot(page, 'lan-no-keyboard-access');

    const refused = 'The receiver could not press the key: ' +
        'Grant keyboard access first so Linux allows slide keystrokes.';
    await phone.setText('status', '');
    await phone.tap('Next');
    assert.deepEqual(await phone.waitForStatus(refused), { text: refused, colour: 'orange' });
    assert.match(await phone.text('lat'), /^\d+ ms$/);
    await shot(page, 'lan-tap-refused');
    // The next check leaves the refusal's own reason on the line: the state is the same.
    await phone.page.waitForRequest((request) => request.url().includes('/api/lan-info'));
    await phone.page.waitForResponse((response) => response.url().includes('/api/lan-info'));
    assert.equal((await phone.status()).text, refused);
});

// Runs in the page before its own script: a WebSocket that opens at once and records what the
// page sends (the receiver's pointer route comes later; the page's side is tested here), and
// /api/lan-info answered with the pointer offered and a slide, as a receiver that has both
// would answer; `window.fakeSlideNotes`, where a later init script sets it, gives the notes.
function offerPointerAndSlide() {
    window.pointerSent = [];
    window.WebSocket = class {
        constructor(url) {
            this.url = url;
            this.readyState = 1;
            this.bufferedAmount = 0;
            window.pointerUrl = url;
        }

        send(text) { window.pointerSent.push(JSON.parse(text)); }

        close() { this.readyState = 3; }
    };
    const realFetch = window.fetch;
    window.fetch = async function (input, init) {
        const reply = await realFetch.call(this, input, init);
        if (!String(input).startsWith('/api/lan-info') || !reply.ok) return reply;
        const info = await reply.json();
        const notes = window.fakeSlideNotes ?? 'Thank the <b>hosts</b> & the team\nthen the demo';
        const slide = { number: 4, count: 12, notes };
        return new Response(JSON.stringify({ ...info, pointer: true, slide }), { status: 200 });
    };
}

// A finger's drag on the element `selector` through chromium's own touch input: down at the
// element's centre, `steps` moves of (dx, dy) each, one per animation frame, then up.
async function touchDrag(page, selector, dx, dy, steps) {
    const box = await page.locator(selector).boundingBox();
    const cdp = await page.context().newCDPSession(page);
    let x = box.x + box.width / 2;
    let y = box.y + box.height / 2;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let i = 0; i < steps; ++i) {
        x += dx;
        y += dy;
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
}

// What is shown of the pointer pad, the timer and the slide parts.
function pointerView(page) {
    return page.evaluate(() => {
        const shown = (id) => document.getElementById(id).getClientRects().length > 0;
        return {
            pad: shown('pointer-pad'), open: shown('pointer-open'), timer: shown('tbox'),
            number: shown('slide-number'), notes: shown('slide-notes'),
            notesOpen: document.getElementById('slide-notes').open,
        };
    });
}

// The pad lies on the screen and covers no control but its own Close.
async function assertPadFits(phone, viewport) {
    const pad = await phone.page.locator('#pointer-pad').boundingBox();
    assert.ok(pad.x >= 0 && pad.y >= 0 && pad.x + pad.width <= viewport.width &&
              pad.y + pad.height <= viewport.height, 'the pad lies outside the screen');
    assert.ok(pad.height >= 120, `the pad is ${pad.height} px high`);
    for (const button of (await phone.layout()).buttons) {
        if (button.name === 'Close pointer') continue;
        const apart = button.right <= pad.x || pad.x + pad.width <= button.left ||
            button.bottom <= pad.y || pad.y + pad.height <= button.top;
        assert.ok(apart, `the pad covers "${button.name}"`);
    }
}

for (const [orientation, viewport] of [['portrait', kPhone], ['landscape', kPhoneLandscape]]) {
    test(`${orientation}: the pointer pad opens from its control and closes with one tap; closed, the layout stands`,
        async (t) => {
            const { receiver, phone, page } = await rig(t, { viewport });
            await page.goto(receiver.pageUrl);
            await phone.waitForStatus(kReady);
            // This receiver tells no slide (no slide show program runs) and offers the pointer.
            assert.deepEqual(await pointerView(page),
                { pad: false, open: true, timer: true, number: false, notes: false, notesOpen: false });
            assertPhoneLayout(await phone.layout(), viewport);
            await shot(page, `lan-pointer-closed-${orientation}`);

            await phone.tap('Pointer');
            assert.deepEqual(await pointerView(page),
                { pad: true, open: false, timer: false, number: false, notes: false, notesOpen: false });
            assert.equal(await phone.text('pointer-note'), 'Drag to move the pointer');
            assertPhoneLayout(await phone.layout(), viewport);
            await assertPadFits(phone, viewport);
            await shot(page, `lan-pointer-open-${orientation}`);

            await phone.tap('Close pointer');
            assert.deepEqual(await pointerView(page),
                { pad: false, open: true, timer: true, number: false, notes: false, notesOpen: false });
            assertPhoneLayout(await phone.layout(), viewport);
            // Opening and closing pressed nothing; Next still does.
            await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
            await probe.expectKey('Right');
        });
}

test('a receiver that offers the pointer and a slide: the number, the notes collapsed, and a drag merged per frame',
    async (t) => {
        const { receiver, phone, page } = await rig(t, { initScript: offerPointerAndSlide });
        await page.goto(receiver.pageUrl);
        await phone.waitForText('slide-number', /^Slide 4 \/ 12$/);
        assert.deepEqual(await pointerView(page),
            { pad: false, open: true, timer: true, number: true, notes: true, notesOpen: false });
        assertPhoneLayout(await phone.layout(), kPhone);
        await shot(page, 'lan-slide-number');
        await page.locator('#slide-notes summary').tap();
        assert.equal(await page.locator('#slide-notes-text').innerText(),
            'Thank the <b>hosts</b> & the team\nthen the demo', 'notes are text, never markup');
        await shot(page, 'lan-slide-notes-open');
        await page.locator('#slide-notes summary').tap();

        await phone.tap('Pointer');
        assert.equal(await phone.text('pointer-note'), 'Drag to move the pointer');
        assert.match(await page.evaluate(() => window.pointerUrl),
            new RegExp(`^ws://127\\.0\\.0\\.1:${receiver.port}/api/lan-pointer\\?k=${receiver.token}$`));
        await touchDrag(page, '#pointer-pad', 6, -3, 10);
        const sent = await page.evaluate(() => window.pointerSent);
        assert.ok(sent.length >= 1 && sent.length <= 10, `${sent.length} messages for 10 frames`);
        const total = sent.reduce((sum, move) => [sum[0] + move.dx, sum[1] + move.dy], [0, 0]);
        assert.deepEqual(total, [60, -30], 'the motion arrives whole');
        for (const move of sent) assert.ok(Number.isInteger(move.ms) && move.ms >= 1, JSON.stringify(move));
        assert.equal(await phone.text('status'), kReady, 'the drag pressed no key');
        await phone.tap('Close pointer');
    });

for (const [orientation, viewport] of [['portrait', kPhone], ['landscape', kPhoneLandscape]]) {
    test(`${orientation}: long notes opened, with the pad closed and open, leave every control on the screen`,
        async (t) => {
            const { receiver, phone, page } = await rig(t, { initScript: offerPointerAndSlide, viewport });
            await page.addInitScript(() => {
                window.fakeSlideNotes = Array.from({ length: 40 }, (_, i) => `Point ${i + 1} of the talk`).join('\n');
            });
            await page.goto(receiver.pageUrl);
            await phone.waitForText('slide-number', /^Slide 4 \/ 12$/);
            await page.locator('#slide-notes summary').tap();
            assert.equal((await pointerView(page)).notesOpen, true);
            assertPhoneLayout(await phone.layout(), viewport);
            await shot(page, `lan-long-notes-open-${orientation}`);
            await phone.tap('Pointer');
            assertPhoneLayout(await phone.layout(), viewport);
            await assertPadFits(phone, viewport);
            await phone.tap('Close pointer');
            // The notes scroll where they do not fit; Next still reaches the probe.
            await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
            await probe.expectKey('Right');
        });
}

// The root window's pointer motion as the X server reports it, through xev (x11-utils): each
// MotionNotify's root position, in order.
class PointerWatch {
    static async start() {
        const watch = new PointerWatch(new Child('xev', findOnPath('stdbuf'),
            ['-oL', findOnPath('xev'), '-root', '-event', 'mouse']));
        return watch;
    }

    constructor(child) {
        this.child = child;
    }

    // Resolves with the positions of the motion reported until none has come for `quietMs`.
    async motion(quietMs = 1500) {
        const positions = [];
        for (;;) {
            let line;
            try {
                line = await this.child.out.read((text) => /root:\(-?\d+,-?\d+\)/.test(text),
                    { timeoutMs: quietMs, what: 'a motion' });
            } catch {
                return positions;
            }
            const [, x, y] = line.text.match(/root:\((-?\d+),(-?\d+)\)/);
            positions.push([Number(x), Number(y)]);
        }
    }

    stop() {
        return this.child.stop();
    }
}

test('a drag on the pointer pad moves the X pointer its way, over the WebSocket, and presses nothing',
    async (t) => {
        const { receiver, phone, page } = await rig(t);
        const watch = await PointerWatch.start();
        t.after(() => watch.stop());
        await page.goto(receiver.pageUrl);
        await phone.waitForStatus(kReady);
        await phone.tap('Pointer');
        assert.equal(await phone.text('pointer-note'), 'Drag to move the pointer');
        await page.waitForFunction(() => pointerSocket !== null && pointerSocket.readyState === 1);

        // Right: the pointer moves right only, by at least the finger's 40 CSS px.
        await touchDrag(page, '#pointer-pad', 4, 0, 10);
        const right = await watch.motion();
        assert.ok(right.length >= 1, 'the pointer moved');
        assert.ok(right.every(([, y]) => y === right[0][1]), JSON.stringify(right));
        for (let i = 1; i < right.length; ++i) assert.ok(right[i][0] > right[i - 1][0], JSON.stringify(right));
        // Then down, from where it stopped.
        await touchDrag(page, '#pointer-pad', 0, 5, 8);
        const down = await watch.motion();
        assert.ok(down.length >= 1, 'the pointer moved down');
        const end = right.at(-1);
        assert.ok(down.every(([x]) => x === end[0]), JSON.stringify(down));
        assert.ok(down.at(-1)[1] >= end[1] + 40, `down by ${down.at(-1)[1] - end[1]} px`);
        await shot(page, 'lan-pointer-dragged');

        assert.equal(await phone.text('status'), kReady, 'the drag pressed no key');
        await phone.tap('Close pointer');
        // The pad pressed nothing: the next key the probe sees is this tap's.
        await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
        await probe.expectKey('Right');
    });

test('100 taps on Next: every one arrives; the round trip the page reports', { timeout: 180000 },
    async (t) => {
        const { receiver, phone, page } = await rig(t, { initScript: recordVibrationAndRequests });
        await page.goto(receiver.pageUrl);
        const pageMs = [];
        const requestToKeyMs = [];
        for (let i = 0; i < 100; ++i) {
            const [, ms] = await tapAndWaitForStatus(phone, 'Next', sentPattern('next'));
            const keyAt = await probe.expectKey('Right');
            await receiver.expectActivity('next');
            const requestAt = await page.evaluate(() => window.requestStarts.at(-1));
            pageMs.push(Number(ms));
            requestToKeyMs.push(keyAt - requestAt);
        }
        const figures = {
            taps: 100,
            pageRoundTripMs: summary(pageMs),
            requestToKeyPressMs: summary(requestToKeyMs),
        };
        writeFileSync(path.join(outputDir(), 'round-trip.json'), `${JSON.stringify(figures, null, 2)}\n`);
        t.diagnostic(`round trip reported by the page: median ${figures.pageRoundTripMs.median} ms, ` +
                     `p99 ${figures.pageRoundTripMs.p99} ms`);
        t.diagnostic('request start to key press in the probe window: ' +
                     `median ${figures.requestToKeyPressMs.median} ms, ` +
                     `p99 ${figures.requestToKeyPressMs.p99} ms`);
    });

// Median and 99th percentile (nearest rank) of a list of milliseconds, to 0.1 ms.
function summary(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length / 2;
    const median = sorted.length % 2 ? sorted[Math.floor(middle)]
        : (sorted[middle - 1] + sorted[middle]) / 2;
    const p99 = sorted[Math.ceil(0.99 * sorted.length) - 1];
    const round = (value) => Math.round(value * 10) / 10;
    return { median: round(median), p99: round(p99) };
}
