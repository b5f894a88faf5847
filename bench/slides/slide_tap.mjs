// The measuring half of slide_tap.sh: for each program, taps Next four times and Prev four times
// over and over (one tap a second), and times each tap from its request to its answer and to
// the new number in `slide-number`. Uses the browser tests' rig (tests/browser).
import { Child, findOnPath, Phone, Receiver } from '../../tests/browser/harness.mjs';
import { Session } from '../../tests/browser/slide_session.mjs';

const taps = Number(process.argv[2] ?? 40);

// Runs in the page: each tap's start and answer, and each number shown, in ms since the epoch.
function recordTaps() {
    window.taps = [];
    window.shown = [];
    const now = () => performance.timeOrigin + performance.now();
    const realFetch = window.fetch;
    window.fetch = async function (input, init) {
        const url = new URL(String(input), location.href);
        if (url.pathname !== '/api/lan-cmd') return realFetch.call(this, input, init);
        const tap = { at: now() };
        window.taps.push(tap);
        const reply = await realFetch.call(this, input, init);
        tap.answered = now();
        tap.slide = (await reply.clone().json()).slide ?? null;
        return reply;
    };
    document.addEventListener('DOMContentLoaded', () => {
        const number = document.getElementById('slide-number');
        new MutationObserver(() => window.shown.push({ text: number.hidden ? '' : number.textContent, at: now() }))
            .observe(number, { childList: true, characterData: true, subtree: true, attributes: true });
    });
}

function percentile(values, p) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function measure(session, program, args) {
    const show = new Child(program, findOnPath(program), args, session.env, { cwd: session.home });
    const receiver = await Receiver.start({ env: session.env });
    const phone = await Phone.open({ initScript: recordTaps });
    try {
        await session.focus(show.pid);
        await phone.page.goto(receiver.pageUrl);
        await phone.waitForText('status', /^Connected/);
        await session.waitOnBus(receiver.child.pid);
        // To the second page and back at the computer: pdfpc tells its slide once it changes.
        await session.press('Right');
        await phone.waitForText('slide-number', /^Slide 2 \/ 5$/);
        await session.press('Left');
        await phone.waitForText('slide-number', /^Slide 1 \/ 5$/);
        let slide = 1;
        const rows = [];
        for (let i = 0; i < taps; ++i) {
            const forward = Math.floor(i / 4) % 2 === 0;
            slide += forward ? 1 : -1;
            const text = `Slide ${slide} / 5`;
            const started = Date.now();
            await phone.tap(forward ? 'Next' : 'Prev');
            await phone.waitForText('slide-number', new RegExp(`^${text}$`));
            const tap = (await phone.page.evaluate(() => window.taps)).at(-1);
            const shown = (await phone.page.evaluate(() => window.shown))
                .find((entry) => entry.at >= tap.at && entry.text === text);
            rows.push({
                answer: tap.answered - tap.at,
                shown: shown.at - tap.at,
                carried: tap.slide?.number === slide,
            });
            await new Promise((resolve) => setTimeout(resolve, Math.max(0, 1000 - (Date.now() - started))));
        }
        const answers = rows.map((row) => row.answer);
        const shownTimes = rows.map((row) => row.shown);
        console.log(`${program.padEnd(7)} taps ${rows.length}  tap to answer p50 ${percentile(answers, 0.5).toFixed(1)} ms ` +
            `p99 ${percentile(answers, 0.99).toFixed(1)} ms  tap to number p50 ${percentile(shownTimes, 0.5).toFixed(1)} ms ` +
            `p99 ${percentile(shownTimes, 0.99).toFixed(1)} ms  ratio p50 ${(percentile(shownTimes, 0.5) / percentile(answers, 0.5)).toFixed(1)}  ` +
            `answers with the new slide ${rows.filter((row) => row.carried).length}/${rows.length}`);
    } finally {
        await phone.close();
        await receiver.stop();
        await show.stop();
    }
}

const session = await Session.start();
try {
    await measure(session, 'pdfpc', ['-w', 'presenter', '-S', session.deck]);
    await measure(session, 'okular', ['--page', '1', session.deck]);
} finally {
    await session.stop();
}
