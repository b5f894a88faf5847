// Shared by the LAN handset page and the relay's room page: the countdown, the status line and
// the state check that runs while the page is visible. Each page defines its own `send` and its
// check, and calls `watchWhileVisible` with that check.
function el(id) { return document.getElementById(id); }

function vibrate(pattern) {
  if (navigator.vibrate) navigator.vibrate(pattern);
}

let total = 300;
let rem = 300;
let run = false;

function fmt(s) {
  const m = Math.floor(s / 60);
  const r = s % 60;
  return (m < 10 ? '0' : '') + m + ':' + (r < 10 ? '0' : '') + r;
}

function paint() {
  el('tdig').textContent = fmt(rem);
  el('tbtn').textContent = run ? 'Pause' : 'Start';
  el('tbox').classList.toggle('warn', rem > 0 && rem <= 60);
}

function setT(s) { run = false; total = s; rem = s; paint(); }
function rstT() { run = false; rem = total; paint(); }
function togT() { if (rem <= 0) rem = total; run = !run; paint(); }

setInterval(function () {
  if (!run) return;
  if (rem > 0) {
    rem -= 1;
    if (rem === 60) vibrate([60, 80, 60]);
    if (rem === 0) vibrate([140, 80, 140]);
  } else {
    run = false;
  }
  paint();
}, 1000);

// The status line says one state at a time. `kind` names it ('ready', 'refused', 'gone', ...);
// `tone` colours it: 'ok' (green) only for ready and for a key the receiver pressed, 'warn'
// (orange) when the receiver refused, 'bad' (red) when there is no working contact, 'wait'
// (grey) while nothing is known or confirmed.
const kIdleLatency = el('lat').textContent;
const kRefusedPrefix = 'The receiver could not press the key: ';
let requestsStarted = 0;
let tapShown = 0;
let shownKind = '';

function show(kind, tone, text) {
  shownKind = kind;
  el('status').dataset.tone = tone;
  el('status').textContent = text;
}

// Numbers a request when it starts, so a late answer can tell whether it is stale.
function startRequest() { return ++requestsStarted; }

// A tap's answer always shows: of several taps in flight, the last answer to arrive wins.
function showTap(request, kind, tone, text) {
  tapShown = Math.max(tapShown, request);
  show(kind, tone, text);
}

// A state check's answer shows unless a tap asked later has answered, and it leaves a line that
// already says its state, so "Sent NEXT ..." stays while the receiver stays ready.
function showCheck(request, kind, tone, text) {
  if (request < tapShown || kind === shownKind) return;
  show(kind, tone, text);
}

// The captions under Prev and Next for the receiver's key profile: arrows as served, or pages.
const kCaptions = {
  arrows: [el('prevkey').textContent, el('nextkey').textContent],
  pages: ['PAGE UP', 'PAGE DOWN'],
};
function showCaptions(keys) {
  const captions = kCaptions[keys === 'pages' ? 'pages' : 'arrows'];
  el('prevkey').textContent = captions[0];
  el('nextkey').textContent = captions[1];
}

function showLatency(ms) { el('lat').textContent = ms + ' ms'; }
function clearLatency() { el('lat').textContent = kIdleLatency; }

// The JSON body of a reply, or {} when it has none that parses.
function replyBody(reply) {
  return reply.json().then(
    function (body) { return body !== null && typeof body === 'object' ? body : {}; },
    function () { return {}; });
}

// fetch() that gives up (rejects) after `ms`, so a phone that left the network is told.
function fetchWithin(ms, url, options) {
  const abort = new AbortController();
  const timer = setTimeout(function () { abort.abort(); }, ms);
  return fetch(url, Object.assign({ signal: abort.signal }, options)).finally(function () {
    clearTimeout(timer);
  });
}

// Runs `check` at once, and again after each answer while the page is visible; hidden, it stops
// until shown again. `check` returns a promise that does not reject; it resolves with the
// milliseconds until the next check, or with anything else for `everyMs`. Returns the watch:
// stop() ends the checks, start() begins them again, soon(ms) brings the next check forward to
// `ms` from now (from the answer of a check under way).
function watchWhileVisible(check, everyMs) {
  let timer = null;
  let checking = false;
  let stopped = false;
  let soonMs = null;
  function round() {
    timer = null;
    if (stopped || document.hidden) return;
    checking = true;
    check().then(function (nextMs) {
      checking = false;
      const wait = soonMs !== null ? soonMs : typeof nextMs === 'number' ? nextMs : everyMs;
      soonMs = null;
      if (stopped || document.hidden || timer !== null) return;
      timer = setTimeout(round, wait);
    });
  }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      clearTimeout(timer);
      timer = null;
    } else if (timer === null && !checking) {
      round();
    }
  });
  round();
  return {
    stop: function () {
      stopped = true;
      clearTimeout(timer);
      timer = null;
    },
    start: function () {
      stopped = false;
      if (timer === null && !checking) round();
    },
    soon: function (ms) {
      if (stopped || document.hidden) return;
      if (checking) {
        soonMs = soonMs === null ? ms : Math.min(soonMs, ms);
        return;
      }
      clearTimeout(timer);
      timer = setTimeout(round, ms);
    },
  };
}
