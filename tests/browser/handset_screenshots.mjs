// Pictures of the handset page for the docs: chromium at phone size (upright and on its side) on
// the real receiver, with pdfpc in front showing a deck of five pages. For each orientation,
// "Slide 2 / 5" with its notes opened, and the pointer pad open. Run by
// scripts/handset-screenshots.sh (which starts an Xvfb and names the build's programs); the
// PNGs go to the folder given as the argument.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { Child, findOnPath, kPhone, kPhoneLandscape, Phone, Receiver } from './harness.mjs';
import { Session } from './slide_session.mjs';

const kReady = 'Connected to Linux Receiver · Zero Dongle';
const kNotes = 'Welcome everyone, and thank the hosts.\nThen the three parts of the talk: ' +
    'why, how, and what is next.';

const out = path.resolve(process.argv[2] ?? 'docs/screenshots');
mkdirSync(out, { recursive: true });
const session = await Session.start({ notes: { 2: kNotes } });
const pdfpc = new Child('pdfpc', findOnPath('pdfpc'), ['-w', 'presenter', '-S', session.deck],
    session.env, { cwd: session.home });
const receiver = await Receiver.start({ env: session.env });
try {
    await session.focus(pdfpc.pid);
    for (const [orientation, viewport] of [['portrait', kPhone], ['landscape', kPhoneLandscape]]) {
        const phone = await Phone.open({ viewport });
        try {
            await phone.page.goto(receiver.pageUrl);
            await phone.waitForStatus(kReady);
            await session.waitOnBus(receiver.child.pid);
            // pdfpc tells its slide once it changes: back to the first page, then on to the second.
            await phone.tap('Prev');
            await phone.tap('Next');
            await phone.waitForText('slide-number', /^Slide 2 \/ 5$/);
            await phone.waitForText('slide-notes-text', /^Welcome/);
            await phone.page.locator('#slide-notes summary').tap();
            await phone.page.screenshot({ path: path.join(out, `handset-slide-notes-${orientation}.png`) });
            await phone.tap('Pointer');
            await phone.waitForText('pointer-note', /^Drag to move the pointer$/);
            await phone.page.screenshot({ path: path.join(out, `handset-pointer-${orientation}.png`) });
        } finally {
            await phone.close();
        }
    }
} finally {
    await receiver.stop();
    await pdfpc.stop();
    await session.stop();
}
console.log(`screenshots in ${out}`);
