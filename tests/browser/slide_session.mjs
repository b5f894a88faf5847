// What the slide show tests and the screenshots share: a five-page PDF, and a session of their own
// for the programs (pdfpc, Okular) and the receiver: a home, a private session bus, and
// x11_desk (LECTERNIX_X11_DESK) as the presenter's hands at the computer on this $DISPLAY.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child, findOnPath, kEventTimeoutMs, requiredEnv } from './harness.mjs';

const kPrivateBusConfig = fileURLToPath(new URL('../portal/private-bus.conf', import.meta.url));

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
    // `notes`: pdfpc's notes by page number (1-based).
    static async start({ notes = {} } = {}) {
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
            pdfpcFormat: 2,
            pages: Object.entries(notes).map(([page, note]) => ({
                idx: Number(page) - 1, label: String(page), overlay: 0, note,
            })),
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
            '/org/freedesktop/DBus', `org.freedesktop.DBus.${method}`, ...args],
            { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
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

