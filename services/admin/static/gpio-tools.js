// The GPIO tools page: follows the pin looper and the pulse finder through their state routes
// while either runs.
// Every value reaches the page as text (textContent), never as markup.
'use strict';

(() => {
  const POLL_MS = 1000;

  const byId = (id) => document.getElementById(id);
  const setText = (id, text) => {
    const node = byId(id);
    if (node) node.textContent = text;
  };
  const timeOf = (unix) => (unix ? window.taluvexTime(unix) : 'never');
  // The lines as this computer names them, taken from the pin test's choices: the header's pin
  // names on a board with the header, "line 7" on one without.
  const lineNames = new Map([...document.querySelectorAll('#gpio-test-line option')]
    .map((option) => [Number(option.value), option.textContent]));
  const nameOf = (line) => lineNames.get(line) ?? `line ${line}`;
  const shortNameOf = (line) => nameOf(line).replace(/\s*\(.*$/, '');
  // The notice this page shows when it is the answer to a tool's start ("looper_started",
  // "pulse_finder_started").
  const startNotice = new URLSearchParams(window.location.search).get('flash');

  // A start's notice tells of a run that is over once its tool stops: the run's end (a failure
  // above all) speaks instead.
  function dropStartNotice(notice, s) {
    const flash = byId('flash');
    if (flash && !s.active && startNotice === notice) flash.remove();
  }

  async function fetchState(path) {
    const answer = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
    if (!answer.ok) throw new Error(`${path}: ${answer.status}`);
    return answer.json();
  }

  function looperOutcome(s) {
    if (s.completed) return 'completed';
    return s.error ? 'failed' : 'stopped early';
  }

  function showLooper(s) {
    if (s.active) {
      setText('looper-status', s.stop_requested ? 'stopping' : 'running');
      setText('looper-line', s.current_line === null ? '' : nameOf(s.current_line));
      setText('looper-phase', s.current_phase
        ? `${s.current_phase}, ${s.phase_remaining} of ${s.phase_secs} s left` : '');
    } else {
      setText('looper-status', s.error ? 'failed' : 'idle');
      setText('looper-line', '');
      setText('looper-phase', '');
    }
    dropStartNotice('looper_started', s);
    // Kept from the end of a failed run until the next start.
    const error = byId('looper-error');
    error.textContent = s.error ? `The pin looper failed: ${s.error}` : '';
    error.hidden = !s.error;
    setText('looper-last', s.last_finished_at
      ? `${timeOf(s.last_finished_at)}, ${looperOutcome(s)}` : 'not run yet');
  }

  // Listening only once the lines are held: before that the finder is starting, and a run
  // that could not hold any line listens to nothing.
  function finderState(s, requested) {
    if (s.error) return requested ? 'stopped by an error' : 'could not start';
    if (!s.active) {
      return s.last_finished_at ? `idle (last run ended ${timeOf(s.last_finished_at)})` : 'idle';
    }
    if (s.stop_requested) return 'stopping';
    if (!requested) return 'starting';
    if (s.watched.length === 0) return 'no line could be taken (see Skipped)';
    return `listening for ${s.elapsed_total} s`;
  }

  function showFinder(s) {
    const requested = s.watched.length > 0 || s.skipped.length > 0;
    setText('finder-status', finderState(s, requested));
    dropStartNotice('pulse_finder_started', s);
    const error = byId('finder-error');
    error.textContent = s.error
      ? `The pulse finder ${requested ? 'stopped' : 'could not start'}: ${s.error}` : '';
    error.hidden = !s.error;
    setText('finder-watched', s.watched.map((w) => shortNameOf(w.line)).join(', '));
    const skipped = byId('finder-skipped');
    skipped.replaceChildren(...s.skipped.map((k) => {
      const item = document.createElement('li');
      item.textContent = `${nameOf(k.line)}: ${k.error}`;
      return item;
    }));
    const rows = byId('finder-events');
    rows.replaceChildren(...s.events.slice().reverse().map((e) => {
      const row = document.createElement('tr');
      for (const text of [timeOf(e.ts_unix), nameOf(e.line)]) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.append(cell);
      }
      return row;
    }));
  }

  // Followed while a tool runs. Once neither does, the page keeps what the last answer showed
  // and asks no more: a tool is started from this page's forms, whose answer loads it again.
  async function poll() {
    let running = true;
    try {
      const looper = await fetchState('/api/system/gpio-looper-state');
      showLooper(looper);
      const finder = await fetchState('/api/system/pulse-finder-state');
      showFinder(finder);
      running = looper.active || finder.active;
    } catch (e) {
      setText('looper-status', 'state unavailable');
    }
    if (running) setTimeout(poll, POLL_MS);
  }

  poll();
})();
