// The slide on the phone, end to end: pdfpc and then Okular show a five-page PDF this test writes,
// on this suite's Xvfb and a private session bus it starts; the real receiver (headless, XTest)
// and chromium on the handset page. A tap on Next has to show "Slide 2 / 5", and a key pressed at
// the computer (XTest, not through the phone) the next slide without a tap. The delays from the
// tap and from the key to the number shown are written to slides-delay.json.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { Child, findOnPath, kEventTimeoutMs, outputDir, Phone, Receiver, requiredEnv } from './harness.mjs';

const kReady = 'Connected to Linux Receiver · Zero Dongle';
const kPrivateBusConfig = fileURLToPath(new URL('../portal/private-bus.conf', import.meta.url));
// pdfpc's notes for the second page: markup and an ampersand that the phone must show as text.
const kNotes = 'Say <b>hello</b> & wave\nthen <i>the demo</i>';

// A PDF of `pages` pages, each saying "Slide N" in large letters.
export function deckPdf(pages) {
    const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
    const kids = Array.from({ length: pages }, (_, i) => `${3 + 2 * i} 0 R`).join(' ');
    objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
    const font = `${3 + 2 * pages} 0 R`;
    for (let i = 0; i < pages; ++i) {
        const text = `BT /F1 96 Tf 100 300 Td (Slide ${i + 1}) Tj ET`;
        objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 800 600] /Resources << ` +
            `/Font << /F1 ${font} >> >> /Contents ${4 + 2 * i} 0 R >>`);
        objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    }
    objects.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
    let pdf = '%PDF-1.4\n';
    const offsets = [];
    objects.forEach((object, i) => {
        offsets.push(pdf.length);
        pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
    });
    const xref = pdf.length;
    pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
    pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return pdf;
}

// The folders and the private session bus the programs and the receiver share; a home of its own
// so no setting of whoever runs the suite reaches them.
export class Session {
    static async start() {
        const home = mkdtempSync(path.join(tmpdir(), 'lecternix-slides-'));
        const env = {
            ...process.env,
            HOME: home,
            XDG_CONFIG_HOME: path.join(home, 'config'),
            XDG_RUNTIME_DIR: path.join(home, 'runtime'),
            XDG_DATA_HOME: path.join(home, 'data'),
            XDG_CACHE_HOME: path.join(home, 'cache'),
            XDG_SESSION_TYPE: 'x11',
            QT_QPA_PLATFORM: 'xcb',
        };
        for (const folder of ['config', 'runtime', 'data', 'cache']) {
            mkdirSync(path.join(home, folder), { mode: 0o700 });
        }
        const bus = new Child('dbus-daemon', findOnPath('dbus-daemon'),
            [`--config-file=${kPrivateBusConfig}`, '--nofork', '--print-address=1'], env);
        const address = await bus.out.next(/^unix:/, 'the bus address');
        env.DBUS_SESSION_BUS_ADDRESS = address.text;
        writeFileSync(path.join(home, 'deck.pdf'), deckPdf(5), 'latin1');
        writeFileSync(path.join(home, 'deck.pdfpc'), JSON.stringify({
            pdfpcFormat: 2, pages: [{ idx: 1, label: '2', overlay: 0, note: kNotes }],
        }));
        const desk = new Child('x11_desk', requiredEnv('LECTERNIX_X11_DESK'), [], env, { input: true });
        return new Session(home, env, bus, desk);
    }

    constructor(home, env, bus, desk) {
        this.home = home;
        this.env = env;
        this.bus = bus;
        this.desk = desk;
        this.deck = path.join(home, 'deck.pdf');
    }

    async stop() {
        await this.desk.stop();
        await this.bus.stop();
        rmSync(this.home, { recursive: true, force: true });
    }

    // One command to x11_desk and its one line of answer.
    async ask(line) {
        this.desk.process.stdin.write(`${line}\n`);
        return (await this.desk.out.next(/./, `the answer to "${line}"`)).text;
    }

    // Gives the focus to the window of process `pid`, once it has one.
    async focus(pid) {
        const deadline = Date.now() + kEventTimeoutMs;
        while (Date.now() < deadline) {
            if ((await this.ask(`focus ${pid}`)).startsWith('focused ')) return;
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
        throw new Error(`no window of process ${pid} within ${kEventTimeoutMs} ms`);
    }

    // A key pressed at the computer; resolves with the time it went out (ms since the epoch).
    async press(keysym) {
        const at = performance.timeOrigin + performance.now();
        assert.equal(await this.ask(`press ${keysym}`), `pressed ${keysym}`);
        return at;
    }

    // The processes that have a connection on the bus.
    busProcesses() {
        const call = (method, ...args) => execFileSync('dbus-send', [
            `--bus=${this.env.DBUS_SESSION_BUS_ADDRESS}`, '--print-reply', '--dest=org.freedesktop.DBus',
            '/org/freedesktop/DBus', `org.freedesktop.DBus.${method}`, ...args], { encoding: 'utf8' });
        const names = [...call('ListNames').matchAll(/string "(:[^"]+)"/g)].map((m) => m[1]);
        const pids = new Set();
        for (const name of names) {
            try {
                const reply = call('GetConnectionUnixProcessID', `string:${name}`);
                pids.add(Number(/uint32 (\d+)/.exec(reply)[1]));
            } catch {
                // gone meanwhile
            }
        }
        return pids;
    }

    // Waits until process `pid` is on the bus (the receiver makes its slide show at a phone's
    // first status read; a key pressed before it listens would go untold).
    async waitOnBus(pid) {
        const deadline = Date.now() + kEventTimeoutMs;
        while (!this.busProcesses().has(pid)) {
            if (Date.now() > deadline) throw new Error(`process ${pid} never came on the bus`);
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
    }
}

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
    session = await Session.start();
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
