// The whole cloud road for real: the relay program, the headless receiver creating a room on it
// (and a second receiver joining that room by PIN), and Debian's chromium opening the printed
// room link like a phone. Every tap has to arrive as one key press in the x11_probe window.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Child, freeReceiverPort, Phone, Probe, requiredEnv } from './harness.mjs';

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
    assert.match(link, new RegExp(`^${origin}/\\?room=${pin}#k=[A-Za-z0-9_-]{22}$`));
    await first.out.next(new RegExp(`^Subscribed to Cloud Room ${pin} `), 'the subscription');

    const phone = await Phone.open();
    t.after(() => phone.close());
    await phone.page.goto(link);
    await phone.waitForText('status', new RegExp(`Connected to Cloud Room ${pin}`));
    await phone.waitForText('pin', new RegExp(`ROOM PIN: ${pin}`));
    // The first poll only sets the receiver's baseline; wait for it before tapping.
    await new Promise((resolve) => setTimeout(resolve, 1000));

    probe.skipAll();
    for (const [label, key] of [['Next', 'Right'], ['Next', 'Right'], ['Prev', 'Left'], ['Blackout (B)', 'b']]) {
        await phone.tap(label);
        await phone.waitForText('status', new RegExp(`Sent ${label.split(' ')[0].toUpperCase()} to Cloud Room ${pin}`));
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
