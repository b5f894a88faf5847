// The slide on the phone, end to end: pdfpc and then Okular show a five-page PDF this test writes,
// on this suite's Xvfb and a private session bus it starts; the real receiver (headless, XTest)
// and chromium on the handset page. A tap on Next has to show "Slide 2 / 5", and a key pressed at
// the computer (XTest, not through the phone) the next slide without a tap. The delays from the
// tap and from the key to the number shown are written to slides-delay.json.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Child, findOnPath, outputDir, Phone, Receiver } from './harness.mjs';
import { Session } from './slide_session.mjs';

const kReady = 'Connected to Linux Receiver · Zero Dongle';
// pdfpc's notes for the second page: markup and an ampersand that the phone must show as text.
const kNotes = 'Say <b>hello</b> & wave\nthen <i>the demo</i>';

// Runs in the page before its own script: the start of each command request, and each text
// `slide-number` shows with the time it showed (ms since the epoch).
function recordSlideNumbers() {
    window.tapsAt = [];
    window.numbersShown = [];
    const realFetch = window.fetch;
    window.fetch = function (input, init) {
        const url = new URL(input instanceof Request ? input.url : String(input), location.href);
        if (url.pathname === '/api/lan-cmd') window.tapsAt.push(performance.timeOrigin + performance.now());
        return realFetch.call(this, input, init);
    };
    document.addEventListener('DOMContentLoaded', () => {
        const number = document.getElementById('slide-number');
        new MutationObserver(() => {
            window.numbersShown.push({
                text: number.hidden ? '' : number.textContent,
                at: performance.timeOrigin + performance.now(),
            });
        }).observe(number, { childList: true, characterData: true, subtree: true, attributes: true });
    });
}

// When `text` first showed in `slide-number` after `since` (ms since the epoch).
async function shownAt(page, text, since) {
    const shown = await page.evaluate(() => window.numbersShown);
    const first = shown.find((entry) => entry.at >= since && entry.text === text);
    assert.ok(first, `"${text}" never showed after the event: ${JSON.stringify(shown)}`);
    return first.at;
}

// What the page shows of the slide: the number, whether the notes are there and open, their
// text as shown, and whether any element was made of them.
function slideView(page) {
    return page.evaluate(() => {
        const notes = document.getElementById('slide-notes');
        const text = document.getElementById('slide-notes-text');
        return {
            number: document.getElementById('slide-number').hidden ? null
                : document.getElementById('slide-number').textContent,
            notes: notes.hidden ? null : text.textContent,
            open: notes.open,
            elements: text.children.length,
        };
    });
}

const delays = {};
let session;
before(async () => {
    session = await Session.start({ notes: { 2: kNotes } });
});
after(async () => {
    await session?.stop();
    writeFileSync(path.join(outputDir(), 'slides-delay.json'), `${JSON.stringify(delays, null, 2)}\n`);
});

// The program, the receiver and the phone for one program's case, ended when it ends.
async function rig(t, program, args, { keys = 'arrows' } = {}) {
    const show = new Child(program, findOnPath(program), args, session.env, { cwd: session.home });
    t.after(() => show.stop());
    await session.focus(show.pid);
    const receiver = await Receiver.start({ env: session.env, args: ['--keys', keys] });
    t.after(() => receiver.stop());
    const phone = await Phone.open({ initScript: recordSlideNumbers });
    t.after(() => phone.close());
    await phone.page.goto(receiver.pageUrl);
    await phone.waitForStatus(kReady);
    await session.waitOnBus(receiver.child.pid);
    return { show, receiver, phone, page: phone.page };
}

// Taps Next and waits for `text` in `slide-number`; resolves with the delay from the tap.
async function tapUntilShown(phone, text) {
    await phone.tap('Next');
    await phone.waitForText('slide-number', new RegExp(`^${text}$`));
    const tapAt = (await phone.page.evaluate(() => window.tapsAt)).at(-1);
    return (await shownAt(phone.page, text, tapAt)) - tapAt;
}

// Presses `keysym` at the computer and waits for `text` without a tap; resolves with the delay.
async function pressUntilShown(phone, keysym, text) {
    const taps = (await phone.page.evaluate(() => window.tapsAt)).length;
    const at = await session.press(keysym);
    await phone.waitForText('slide-number', new RegExp(`^${text}$`));
    assert.equal((await phone.page.evaluate(() => window.tapsAt)).length, taps, 'the page sent a command');
    return (await shownAt(phone.page, text, at)) - at;
}

test('pdfpc: a tap on Next shows slide 2 and its notes as text, a key at the computer slide 3', async (t) => {
    const { phone, page } = await rig(t, 'pdfpc', ['-w', 'presenter', '-S', session.deck]);
    // pdfpc tells nothing of its slide before it changes: nothing shown, never a guess.
    assert.deepEqual(await slideView(page), { number: null, notes: null, open: false, elements: 0 });

    delays.pdfpcTapMs = await tapUntilShown(phone, 'Slide 2 / 5');
    await phone.waitForText('slide-notes-text', /^Say/);
    assert.deepEqual(await slideView(page),
        { number: 'Slide 2 / 5', notes: kNotes, open: false, elements: 0 });
    await page.locator('#slide-notes summary').tap();
    assert.equal(await page.locator('#slide-notes-text').innerText(), kNotes);

    delays.pdfpcKeyMs = await pressUntilShown(phone, 'Right', 'Slide 3 / 5');
    assert.deepEqual(await slideView(page), { number: 'Slide 3 / 5', notes: null, open: true, elements: 0 });
});

test('Okular: a tap on Next shows slide 2 of 5, a key at the computer slide 3', async (t) => {
    const { phone, page } = await rig(t, 'okular', ['--page', '1', session.deck]);
    // Okular is asked every second: page 1 shows without a tap.
    await phone.waitForText('slide-number', /^Slide 1 \/ 5$/);

    delays.okularTapMs = await tapUntilShown(phone, 'Slide 2 / 5');
    assert.deepEqual(await slideView(page), { number: 'Slide 2 / 5', notes: null, open: false, elements: 0 });

    delays.okularKeyMs = await pressUntilShown(phone, 'Right', 'Slide 3 / 5');
});
