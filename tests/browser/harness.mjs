// Test rig for the handset page: the x11_probe window that holds the keyboard focus, the real
// receiver in headless mode with the XTest keyboard, and Debian's chromium driven by
// playwright-core at phone size. Every child process is started here and ended by its PID.
//
// Environment (set by CTest): LECTERNIX_RECEIVER and LECTERNIX_X11_PROBE are the executables,
// LECTERNIX_BROWSER_OUT a folder of the build tree for the screenshot and figures. DISPLAY must
// name a running X server (with-xvfb.sh provides one).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

// How long one awaited event (a line of output, a page text) may take before the test fails.
export const kEventTimeoutMs = 10000;

export const kPhone = { width: 390, height: 844 };
export const kPhoneLandscape = { width: 844, height: 390 };

const kChromiumFlags = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// The value of a required environment variable; throws with a readable message when unset.
export function requiredEnv(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set; run this suite through ctest`);
    return value;
}

// The first executable called `name` on PATH; throws when there is none.
export function findOnPath(name) {
    for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
        if (!dir) continue;
        const candidate = path.join(dir, name);
        try {
            accessSync(candidate, constants.X_OK);
            return candidate;
        } catch {
            // not in this folder
        }
    }
    throw new Error(`${name} not found on PATH (scripts/setup.sh installs it)`);
}

// The output folder in the build tree, created on first use.
export function outputDir() {
    const dir = requiredEnv('LECTERNIX_BROWSER_OUT');
    mkdirSync(dir, { recursive: true });
    return dir;
}

// Insists that a page's `layout` (Phone.layout) suits a phone of `viewport`: nothing scrolls,
// every control and the status line lie on the screen and do not overlap, every control is at
// least 44 px high and never zooms on a double tap, Prev and Next are the largest.
export function assertPhoneLayout(layout, viewport) {
    assert.ok(layout.scrollWidth <= viewport.width, `page is ${layout.scrollWidth} px wide`);
    assert.ok(layout.scrollHeight <= viewport.height, `page is ${layout.scrollHeight} px high`);
    const boxes = [...layout.buttons, layout.status];
    for (const box of boxes) {
        assert.ok(box.left >= 0 && box.right <= viewport.width && box.top >= 0 &&
                  box.bottom <= viewport.height, `${box.name} lies outside the screen`);
    }
    assert.ok(layout.status.height > 0, 'the status line has no height');
    for (const [i, a] of boxes.entries()) {
        for (const b of boxes.slice(i + 1)) {
            const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            assert.ok(apart, `"${a.name}" overlaps "${b.name}"`);
        }
    }
    for (const button of layout.buttons) {
        assert.ok(button.height >= 44, `"${button.name}" is ${button.height} px high`);
        assert.equal(button.touchAction, 'manipulation', `"${button.name}" may zoom on a double tap`);
    }
    const named = (prefix) => layout.buttons.find((button) => button.name.startsWith(prefix));
    const prev = named('Prev');
    const next = named('Next');
    const area = (box) => box.width * box.height;
    const smallest = Math.min(area(prev), area(next));
    for (const other of layout.buttons.filter((button) => button !== prev && button !== next)) {
        assert.ok(area(other) < smallest, `"${other.name}" is larger than Prev or Next`);
    }
    assert.ok(next.width > prev.width, 'Next must be the wider of the two');
}

// A port for the receiver's --port, drawn by the C++ tests' rule (tests/support/free_ports.h):
// it and the six further ports the receiver may try were free a moment ago, outside the kernel's
// ephemeral range.
export function freeReceiverPort() {
    const printed = execFileSync(requiredEnv('LECTERNIX_FREE_RECEIVER_PORT'), { encoding: 'utf8' });
    return Number(printed.trim());
}

// The lines a child process writes on stdout, read in order through a cursor: `next` waits for
// the first unread line that matches and skips the lines before it, `take` insists that the very
// next unread line matches.
class LineLog {
    constructor(name, stream) {
        this.name = name;
        this.lines = [];
        this.cursor = 0;
        this.waiters = [];
        this.closed = false;
        let partial = '';
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            partial += chunk;
            const pieces = partial.split('\n');
            partial = pieces.pop();
            const at = performance.timeOrigin + performance.now();
            for (const text of pieces) this.lines.push({ text, at });
            this.wake();
        });
        stream.on('end', () => {
            this.closed = true;
            this.wake();
        });
    }

    wake() {
        for (const waiter of [...this.waiters]) waiter();
    }

    // Moves the cursor past every line read so far.
    skipAll() {
        this.cursor = this.lines.length;
    }

    // Resolves with the next unread line (text and arrival time) for which `accept(text)` holds,
    // moving the cursor past it. With `strict`, the next unread line itself must match.
    read(accept, { strict = false, timeoutMs = kEventTimeoutMs, what = 'a line' } = {}) {
        return new Promise((resolve, reject) => {
            const check = () => {
                while (this.cursor < this.lines.length) {
                    const line = this.lines[this.cursor++];
                    if (accept(line.text)) return finish(null, line);
                    if (strict) {
                        return finish(new Error(`${this.name}: expected ${what}, got "${line.text}"`));
                    }
                }
                if (this.closed) finish(new Error(`${this.name}: output ended before ${what}`));
            };
            const timer = setTimeout(
                () => finish(new Error(`${this.name}: no ${what} within ${timeoutMs} ms`)),
                timeoutMs);
            const finish = (error, line) => {
                clearTimeout(timer);
                this.waiters = this.waiters.filter((w) => w !== check);
                if (error) reject(error);
                else resolve(line);
            };
            this.waiters.push(check);
            check();
        });
    }

    next(pattern, what) {
        return this.read((text) => pattern.test(text), { what: what ?? String(pattern) });
    }

    take(pattern, what) {
        return this.read((text) => pattern.test(text), { strict: true, what: what ?? String(pattern) });
    }
}

// Children still running when the suite ends, however it ends, are killed by their PIDs.
const children = new Set();
process.on('exit', () => {
    for (const child of children) child.process.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// A started child process with its stdout as a LineLog; stderr is kept for failure messages.
// With `input`, its stdin is a pipe (`process.stdin`); `cwd` is its working folder.
export class Child {
    constructor(name, file, args, env = process.env, { input = false, cwd } = {}) {
        this.name = name;
        this.stderr = '';
        this.process = spawn(file, args, { stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'], env, cwd });
        this.pid = this.process.pid;
        this.out = new LineLog(name, this.process.stdout);
        this.process.stderr.setEncoding('utf8');
        this.process.stderr.on('data', (chunk) => {
            this.stderr += chunk;
        });
        this.exited = new Promise((resolve) => {
            this.process.once('exit', (code, signal) => {
                children.delete(this);
                resolve({ code, signal });
            });
        });
        this.process.once('error', (error) => {
            this.stderr += `${error.message}\n`;
        });
        children.add(this);
    }

    // Sends SIGTERM to this child's PID and waits for it to end, with SIGKILL after 5 s.
    async stop() {
        if (!children.has(this)) return this.exited;
        this.process.kill('SIGTERM');
        const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
        const result = await this.exited;
        clearTimeout(timer);
        return result;
    }
}

// The probe window: every key event it receives, as { type, key, state } records in order.
export class Probe {
    static async start() {
        requiredEnv('DISPLAY');
        const probe = new Probe(new Child('x11_probe', requiredEnv('LECTERNIX_X11_PROBE'), []));
        await probe.child.out.next(/^ready$/, 'ready');
        return probe;
    }

    constructor(child) {
        this.child = child;
    }

    // Forgets every event received so far.
    skipAll() {
        this.child.out.skipAll();
    }

    // Waits for the next event and insists that it is `type` ("press" or "release") of `key`
    // (an X keysym name) without modifiers. Resolves with its arrival time in milliseconds
    // since the epoch (fractional).
    async expect(type, key) {
        const line = await this.child.out.take(/./, `${type} ${key} 0`);
        if (line.text !== `${type} ${key} 0`) {
            throw new Error(`x11_probe: expected "${type} ${key} 0", got "${line.text}"`);
        }
        return line.at;
    }

    // One whole key press: press then release of `key`. Resolves with the press's arrival time.
    async expectKey(key) {
        const at = await this.expect('press', key);
        await this.expect('release', key);
        return at;
    }

    stop() {
        return this.child.stop();
    }
}

// The receiver in headless mode with the XTest keyboard. `link` is its LAN pairing link as
// printed; `pageUrl` is the same link with the host set to 127.0.0.1, so the browser's traffic
// stays on loopback whichever LAN address the receiver advertises.
// `keyboard` picks the backend; `env` adds to the environment (both for a receiver that cannot
// press keys); `port` reuses a port, as a receiver started again would; `args` adds options.
export class Receiver {
    static async start({ keyboard = 'xtest', env = {}, port = freeReceiverPort(), args = [] } = {}) {
        const child = new Child('receiver', requiredEnv('LECTERNIX_RECEIVER'),
            ['--headless', '--port', String(port), '--keyboard', keyboard, ...args],
            { ...process.env, ...env });
        let line;
        try {
            line = await child.out.next(/^LAN pairing link: \S+$/, 'the LAN pairing link');
        } catch (error) {
            await child.stop();
            throw new Error(`${error.message}\nreceiver stderr:\n${child.stderr}`);
        }
        return new Receiver(child, line.text.slice('LAN pairing link: '.length));
    }

    constructor(child, link) {
        this.child = child;
        this.link = link;
        const url = new URL(link);
        this.token = url.searchParams.get('k');
        this.port = Number(url.port);
        url.hostname = '127.0.0.1';
        this.pageUrl = url.href;
        this.origin = url.origin;
        this.count = 0;
    }

    // Waits for the activity line of the next dispatched command and checks its form and its
    // number: "[HH:MM:SS] Sent <COMMAND> via LAN Wi-Fi (#<n>)" with n one above the last seen.
    async expectActivity(command) {
        const line = await this.child.out.next(/Sent \S+ via /, `the activity line for ${command}`);
        this.count += 1;
        const expected = new RegExp(
            `\\[\\d\\d:\\d\\d:\\d\\d\\] Sent ${command.toUpperCase()} via LAN Wi-Fi \\(#${this.count}\\)$`);
        if (!expected.test(line.text)) {
            throw new Error(`receiver: expected an activity line matching ${expected}, got "${line.text}"`);
        }
        return line.text;
    }

    stop() {
        return this.child.stop();
    }
}

// A fresh chromium with its own user-data-dir and a phone-sized, touch-enabled page.
// `initScript` (a function) runs in the page before any of its own scripts; `viewport` is the
// phone held upright (kPhone) or on its side (kPhoneLandscape).
export class Phone {
    static async open({ initScript, viewport = kPhone } = {}) {
        const userDataDir = mkdtempSync(path.join(tmpdir(), 'lecternix-chromium-'));
        const context = await chromium.launchPersistentContext(userDataDir, {
            executablePath: findOnPath('chromium'),
            headless: true,
            args: kChromiumFlags,
            viewport,
            screen: viewport,
            deviceScaleFactor: 3,
            isMobile: true,
            hasTouch: true,
        });
        const page = context.pages()[0] ?? await context.newPage();
        if (initScript) await page.addInitScript(initScript);
        return new Phone(context, page, userDataDir);
    }

    constructor(context, page, userDataDir) {
        this.context = context;
        this.page = page;
        this.userDataDir = userDataDir;
    }

    async close() {
        await this.context.close();
        rmSync(this.userDataDir, { recursive: true, force: true });
    }

    // The text of the element with the given id.
    text(id) {
        return this.page.locator(`#${id}`).textContent();
    }

    // A tap on the button whose visible text begins with `label`.
    tap(label) {
        return this.button(label).tap();
    }

    // The button whose accessible name begins with `label` ("5m" is not "15m").
    button(label) {
        const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        return this.page.getByRole('button', { name: new RegExp(`^${escaped}`) });
    }

    // Waits until the element `id` has a text that matches `pattern`; resolves with the match.
    async waitForText(id, pattern) {
        const handle = await this.page.waitForFunction(
            ([elementId, source]) => {
                const text = document.getElementById(elementId)?.textContent ?? '';
                return new RegExp(source).exec(text);
            },
            [id, pattern.source],
            { timeout: kEventTimeoutMs });
        return handle.jsonValue();
    }

    // The status line as the user sees it: its text and the name of its colour.
    async status() {
        return this.page.locator('#status').evaluate((line) => {
            const colours = {
                'rgb(110, 231, 183)': 'green',
                'rgb(251, 191, 36)': 'orange',
                'rgb(248, 113, 113)': 'red',
                'rgb(152, 162, 179)': 'grey',
            };
            const colour = getComputedStyle(line).color;
            return { text: line.textContent, colour: colours[colour] ?? colour };
        });
    }

    // Waits until the status line reads `text` exactly; resolves with what it then shows.
    async waitForStatus(text) {
        const escaped = text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        await this.waitForText('status', new RegExp(`^${escaped}$`));
        return this.status();
    }

    // Every control on screen and the status line: name, box and computed touch-action.
    layout() {
        return this.page.evaluate(() => {
            const box = (element, name) => {
                const rect = element.getBoundingClientRect();
                return {
                    name, left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom,
                    width: rect.width, height: rect.height,
                    touchAction: getComputedStyle(element).touchAction,
                };
            };
            return {
                scrollWidth: document.documentElement.scrollWidth,
                scrollHeight: document.documentElement.scrollHeight,
                // The buttons on screen: a closed part's buttons (display none) have no box.
                buttons: [...document.querySelectorAll('button')]
                    .filter((b) => b.getClientRects().length > 0)
                    .map((b) => box(b, b.textContent.trim())),
                status: box(document.getElementById('status'), 'status line'),
            };
        });
    }

    setText(id, text) {
        return this.page.evaluate(([elementId, value]) => {
            document.getElementById(elementId).textContent = value;
        }, [id, text]);
    }
}
