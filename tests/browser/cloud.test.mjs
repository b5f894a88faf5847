// The whole cloud road for real: the relay program, the headless receiver creating a room on it
// (and a second receiver joining that room by PIN), and Debian's chromium opening the printed
// room link like a phone. Every tap has to arrive as one key press in the x11_probe window.
// The phone page's own texts are checked against the real relay with a scripted receiver that
// reads the room's log and reports outcomes as the protocol in the README's relay section says.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
    assertPhoneLayout, Child, freeReceiverPort, kPhone, kPhoneLandscape, outputDir, Phone, Probe,
    requiredEnv,
} from './harness.mjs';

const kNoReceiver = 'No receiver is following this room';
const kJoined = 'A receiver joined by PIN may be following (unconfirmed)';

// A picture of the page as it is now, for the record of each state.
async function shot(page, name) {
    const dir = path.join(outputDir(), 'shots');
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

let probe;
let relay;
let origin;
before(async () => {
    probe = await Probe.start();
    relay = new Child('relay', requiredEnv('LECTERNIX_RELAY'),
        ['--listen', '127.0.0.1:0', '--threads', '2']);
    const line = await relay.out.next(/listening on http:\/\/127\.0\.0\.1:\d+ /, 'the relay address');
    origin = /(http:\/\/127\.0\.0\.1:\d+)/.exec(line.text)[1];
});
after(async () => {
    await relay?.stop();
    await probe?.stop();
});

// A headless receiver on the relay with the XTest keyboard; `cloudArgs` picks create or join.
async function startReceiver(t, cloudArgs) {
    const port = freeReceiverPort();
    const receiver = new Child('receiver', requiredEnv('LECTERNIX_RECEIVER'),
        ['--headless', '--port', String(port), '--keyboard', 'xtest', '--relay', origin, ...cloudArgs]);
    t.after(() => receiver.stop());
    return receiver;
}

// Resolves once no key event reaches the probe for `quietMs`; fails on any event.
async function expectNoMoreKeys(quietMs) {
    await assert.rejects(probe.child.out.read(() => true, { timeoutMs: quietMs, what: 'silence' }),
        /no silence within/);
}

test('phone taps in a cloud room reach every receiver of the room as keys', async (t) => {
    const first = await startReceiver(t, ['--cloud']);
    const pin = (await first.out.next(/^Cloud room PIN: [A-Z0-9]{6}$/, 'the room PIN')).text.slice(-6);
    const link = (await first.out.next(/^Cloud room link: \S+$/, 'the room link')).text
        .slice('Cloud room link: '.length);
    assert.match(link, new RegExp(`^${origin}/\\?room=${pin}#k=[A-Za-z0-9_-]{32}$`));
    await first.out.next(new RegExp(`^Subscribed to Cloud Room ${pin} `), 'the subscription');

    const phone = await Phone.open();
    t.after(() => phone.close());
    await phone.page.goto(link);
    assert.deepEqual(await phone.waitForStatus(`Connected to Cloud Room ${pin}`),
        { text: `Connected to Cloud Room ${pin}`, colour: 'green' });
    await phone.waitForText('pin', new RegExp(`ROOM PIN: ${pin}`));
    // The first poll only sets the receiver's baseline; wait for it before tapping.
    await new Promise((resolve) => setTimeout(resolve, 1000));

    probe.skipAll();
    for (const [label, key] of [['Next', 'Right'], ['Next', 'Right'], ['Prev', 'Left'], ['Blackout (B)', 'b']]) {
        await phone.tap(label);
        // Pressed when the receiver reports its outcome; a receiver that does not report leaves
        // the tap unconfirmed, never "Sent".
        const name = label.split(' ')[0].toUpperCase();
        await phone.waitForText('status', new RegExp(
            `^(Sent ${name} to Linux \\(\\d+ms\\)|${name} reached Cloud Room ${pin} \\(\\d+ms\\) · no receiver confirmed it)$`));
        await probe.expectKey(key);
        await phone.setText('status', '');
    }
    await expectNoMoreKeys(1500);

    const second = await startReceiver(t, ['--join', pin]);
    await second.out.next(new RegExp(`^Subscribed to Cloud Room ${pin} `), 'the second subscription');
    await new Promise((resolve) => setTimeout(resolve, 1000));

    probe.skipAll();
    await phone.tap('Next');
    // Both receivers press Right once each; their presses may interleave at the probe.
    const events = [];
    for (let i = 0; i < 4; i++) events.push((await probe.child.out.next(/./, 'a key event')).text);
    assert.deepEqual(events.toSorted(), ['press Right 0', 'press Right 0', 'release Right 0', 'release Right 0']);
    for (const receiver of [first, second]) {
        await receiver.out.next(new RegExp(`Sent NEXT via Cloud ${pin} `), 'the NEXT activity line');
    }
    await expectNoMoreKeys(1500);
});

// The relay's API as a receiver of our make uses it, driven by the test: it creates a room and
// then reads the room's log (which marks the room followed) and reports outcomes.
class ScriptedReceiver {
    static async create() {
        const created = await (await fetch(`${origin}/api/room`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ action: 'create', total: 120 }),
        })).json();
        return new ScriptedReceiver(created.room, created.key);
    }

    constructor(pin, key) {
        this.pin = pin;
        this.key = key;
        this.after = 0;
    }

    get link() {
        return `${origin}/?room=${this.pin}#k=${this.key}`;
    }

    // One log read after the last seen seq, held up to `wait` seconds; resolves with its commands.
    async read(wait) {
        const reply = await fetch(
            `${origin}/api/room?room=${this.pin}&after=${this.after}&wait=${wait}`,
            { headers: { 'X-Room-Key': this.key } });
        assert.equal(reply.status, 200);
        const body = await reply.json();
        assert.equal(body.missed, 0);
        this.after = body.state.seq;
        return body.commands;
    }

    // Reads until a command comes (at most `rounds` held reads of 5 s) and resolves with it.
    async nextCommand(rounds = 4) {
        for (let i = 0; i < rounds; ++i) {
            const commands = await this.read(5);
            if (commands.length) return commands[0];
        }
        throw new Error('no command reached the scripted receiver');
    }

    // Tells the relay the room's key profile, as the creating receiver does.
    async tellKeys(keys) {
        const reply = await fetch(`${origin}/api/room`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ action: 'keys', room: this.pin, key: this.key, keys }),
        });
        assert.equal(reply.status, 200);
    }

    // Tells the relay the slide number ({number, count}, or null to forget it), as the creating
    // receiver does where its presenter allows it.
    async tellSlide(slide) {
        const reply = await fetch(`${origin}/api/room`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ action: 'slide', room: this.pin, key: this.key, slide }),
        });
        assert.equal(reply.status, 200);
    }

        async report(outcomes) {
        const reply = await fetch(`${origin}/api/room`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ action: 'outcome', room: this.pin, key: this.key, outcomes }),
        });
        assert.equal(reply.status, 200);
    }
}

// Runs in the page before its own script: records what comes of each Screen Wake Lock request.
function recordWakeLocks() {
    window.wakeLocks = [];
    const request = navigator.wakeLock.request.bind(navigator.wakeLock);
    navigator.wakeLock.request = (type) => request(type).then(
        (sentinel) => {
            window.wakeLocks.push(['held', type]);
            return sentinel;
        },
        (error) => {
            window.wakeLocks.push(['refused', error.name]);
            throw error;
        });
}

// Opens the room's link on a fresh phone, ended with the test.
async function openRoom(t, room, { viewport = kPhone, initScript } = {}) {
    const phone = await Phone.open({ viewport, initScript });
    t.after(() => phone.close());
    await phone.page.goto(room.link);
    return phone;
}

test("the relay page keeps the screen on and shows the receiver's outcome: pressed, or refused", async (t) => {
    const room = await ScriptedReceiver.create();
    const phone = await openRoom(t, room, { initScript: recordWakeLocks });
    const holding = room.read(5);  // followed while it is held and 2 s after
    assert.deepEqual(await phone.waitForStatus(`Connected to Cloud Room ${room.pin}`),
        { text: `Connected to Cloud Room ${room.pin}`, colour: 'green' });
    // The open room keeps the screen on.
    await phone.page.waitForFunction(() => window.wakeLocks.length > 0);
    assert.deepEqual(await phone.page.evaluate(() => window.wakeLocks), [['held', 'screen']]);
    await shot(phone.page, 'relay-connected');
    assert.deepEqual(await holding, []);

    const reason = 'Grant keyboard access first so Linux allows slide keystrokes.';
    for (const [label, outcome, text, colour, name] of [
        ['Next', { pressed: true }, /^Sent NEXT to Linux \(\d+ms\)$/, 'green', 'relay-pressed'],
        ['Blackout (B)', { pressed: false, reason }, new RegExp(`^The receiver could not press the key: ${reason}$`),
            'orange', 'relay-refused'],
    ]) {
        await phone.setText('status', '');
        const reading = room.nextCommand();
        await phone.tap(label);
        const command = await reading;
        assert.equal(command.action, label === 'Next' ? 'next' : 'blackout');
        assert.match(command.id, /^[0-9a-f]{32}$/, 'the page names its tap');
        await room.report([{ seq: command.seq, ...outcome }]);
        const [shown] = await phone.waitForText('status', text);
        assert.deepEqual(await phone.status(), { text: shown, colour });
        await shot(phone.page, name);
    }
    assertPhoneLayout(await phone.layout(), kPhone);
});

test('a room no receiver follows says so at load, after a tap, and when its receiver goes', async (t) => {
    const room = await ScriptedReceiver.create();
    const phone = await openRoom(t, room);
    const reads = [];
    phone.page.on('request', (request) => {
        if (request.url().includes('&phone=1')) reads.push(new URL(request.url()).search);
    });
    assert.deepEqual(await phone.waitForStatus(kNoReceiver), { text: kNoReceiver, colour: 'red' });
    await shot(phone.page, 'relay-no-receiver');
    await phone.setText('status', '');
    await phone.tap('Next');
    assert.deepEqual(await phone.waitForStatus(kNoReceiver), { text: kNoReceiver, colour: 'red' });

    // A receiver holds a read of the room, then stops: the page tells both without a tap.
    const holding = room.read(5);
    await phone.waitForStatus(`Connected to Cloud Room ${room.pin}`);
    await holding;
    assert.deepEqual(await phone.waitForStatus(kNoReceiver), { text: kNoReceiver, colour: 'red' });
    // The relay holds the page's reads: they name what the last one saw (a read answered after
    // a tap's answer is followed by one answered at once).
    const held = new RegExp(`^\\?room=${room.pin}&phone=1&seen=[0-9a-f]{16}&wait=5$`);
    const plain = `?room=${room.pin}&phone=1`;
    assert.ok(reads.some((search) => held.test(search)), reads.join(' '));
    assert.ok(reads.every((search) => held.test(search) || search === plain), reads.join(' '));
});

test('a receiver that joined by PIN presses but never reports: the page says so in grey', async (t) => {
    const room = await ScriptedReceiver.create();
    const receiver = await startReceiver(t, ['--join', room.pin]);
    await receiver.out.next(new RegExp(`^Subscribed to Cloud Room ${room.pin} `), 'the subscription');
    const phone = await openRoom(t, room, { viewport: kPhoneLandscape });
    // Its reads carry no key: anyone with the PIN could make them, so nothing is confirmed.
    assert.deepEqual(await phone.waitForStatus(kJoined), { text: kJoined, colour: 'grey' });
    assertPhoneLayout(await phone.layout(), kPhoneLandscape);

    probe.skipAll();
    await phone.tap('Next');
    await probe.expectKey('Right');
    const [shown] = await phone.waitForText('status',
        new RegExp(`^NEXT reached Cloud Room ${room.pin} \\(\\d+ms\\) · a receiver joined by PIN may press it$`));
    assert.deepEqual(await phone.status(), { text: shown, colour: 'grey' });
    await shot(phone.page, 'relay-joined-landscape');
});

test("the relay page shows Exit for a relay with a log, and the pages profile's captions", async (t) => {
    const room = await ScriptedReceiver.create();
    const phone = await openRoom(t, room);
    const holding = room.read(5);  // followed while it is held and 2 s after
    await phone.waitForStatus(`Connected to Cloud Room ${room.pin}`);
    assert.ok(await phone.button('Exit').isVisible(), 'the relay keeps a log: Exit is there');
    assert.deepEqual([await phone.text('prevkey'), await phone.text('nextkey')], ['\u2190 LEFT', 'RIGHT \u2192']);

    // The creating receiver says it presses Page Up and Page Down: the next read shows it.
    await room.tellKeys('pages');
    await phone.waitForText('prevkey', /^PAGE UP$/);
    assert.equal(await phone.text('nextkey'), 'PAGE DOWN');
    assertPhoneLayout(await phone.layout(), kPhone);
    await shot(phone.page, 'relay-pages-exit');
    assert.deepEqual(await holding, []);

    const reading = room.nextCommand();
    await phone.tap('Exit');
    const command = await reading;
    assert.equal(command.action, 'esc');
    assert.ok(command.left >= 0 && command.left <= 3000, `its time left: ${command.left}`);
    await room.report([{ seq: command.seq, pressed: true }]);
    const [shown] = await phone.waitForText('status', /^Sent ESC to Linux \(\d+ms\)$/);
    assert.deepEqual(await phone.status(), { text: shown, colour: 'green' });
});

test('the relay page shows the slide number its receiver tells, and hides it once forgotten', async (t) => {
    const room = await ScriptedReceiver.create();
    const phone = await openRoom(t, room);
    const holding = room.read(5);  // followed while it is held and 2 s after
    await phone.waitForStatus(`Connected to Cloud Room ${room.pin}`);
    const shown = () => phone.page.evaluate(
        () => document.getElementById('slide-number').getClientRects().length > 0);
    assert.equal(await shown(), false, 'nothing before the receiver tells');

    // The phone's held read wakes with the change.
    await room.tellSlide({ number: 4, count: 12 });
    await phone.waitForText('slide-number', /^Slide 4 \/ 12$/);
    assert.equal(await shown(), true);
    assertPhoneLayout(await phone.layout(), kPhone);
    await shot(phone.page, 'relay-slide-number');
    assert.deepEqual(await holding, []);

    await room.tellSlide({ number: 5, count: 12 });
    await phone.waitForText('slide-number', /^Slide 5 \/ 12$/);
    await room.tellSlide(null);
    await phone.page.waitForFunction(
        () => document.getElementById('slide-number').getClientRects().length === 0);
    assert.equal(await phone.text('slide-number'), '');
});
