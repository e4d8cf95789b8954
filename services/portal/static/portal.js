// Shared by the customer pages: JSON requests to the portal, text on the page, polling.
'use strict';

const Portal = (() => {
  // Resolves to { ok, status, data, error, message }; never rejects. A failed answer carries
  // the portal's `error` code and `message` when it sent them.
  async function fetchJson(url, options = {}) {
    const init = { method: options.method || 'GET', headers: { Accept: 'application/json' },
                   cache: 'no-store' };
    if (options.body !== undefined) {
      init.method = options.method || 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(options.body);
    }
    let response;
    try {
      response = await fetch(url, init);
    } catch (e) {
      return { ok: false, status: 0, data: null, error: 'network',
               message: 'No connection to the hotspot. Check your Wi-Fi and try again.' };
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    const failed = !response.ok || (data !== null && data.ok === false);
    const error = failed ? ((data && data.error) || 'http_' + response.status) : null;
    const message = (data && typeof data.message === 'string') ? data.message
      : (failed ? 'Something went wrong (' + response.status + '). Please try again.' : '');
    return { ok: !failed, status: response.status, data, error, message };
  }

  // Text only: nothing a request or the server sent is ever parsed as markup.
  function show(element, text, isError = false) {
    if (!element) return;
    element.textContent = text == null ? '' : String(text);
    element.classList.toggle('error', Boolean(isError));
  }

  // A number of coins with its noun: "1 coin", "5 coins".
  function coinCount(n) {
    return n + (n === 1 ? ' coin' : ' coins');
  }

  // Calls fn every intervalMs, waiting for each call to finish. A hidden page pauses unless
  // keepHidden() says something is at stake (an open coin session: its coins, and the slot it
  // holds, which the box lets go after its own time-out), so a customer who switches apps
  // mid-purchase does not lose the session. Returns an object whose stop() ends it.
  function poll(fn, intervalMs, keepHidden = () => false) {
    let timer = null;
    let running = false;
    let stopped = false;
    const paused = () => document.hidden && !keepHidden();
    const schedule = () => {
      if (!stopped && !running && timer === null && !paused()) {
        timer = setTimeout(tick, intervalMs);
      }
    };
    const tick = async () => {
      timer = null;
      if (stopped || paused()) return;
      running = true;
      try {
        await fn();
      } finally {
        running = false;
        schedule();
      }
    };
    const onVisibility = () => {
      if (paused()) {
        clearTimeout(timer);
        timer = null;
      } else {
        schedule();
      }
    };
    document.addEventListener('visibilitychange', onVisibility);
    schedule();
    return {
      stop() {
        stopped = true;
        clearTimeout(timer);
        timer = null;
        document.removeEventListener('visibilitychange', onVisibility);
      },
    };
  }

  // A coin session at the segment's own board, through the portal's relay (/api/sub/). The
  // board's formats belong to its firmware: of its answers only currentCoins, busy, sid and
  // any message or error are read. `out` holds the elements for coins, busy and the board's
  // words.
  function boardSession(startPath, out) {
    let sid = '';
    let poller = null;
    // The words of an ending the board did not take stay until the customer tries again.
    let endFailed = false;
    const showAnswer = (answer, keepWords = false) => {
      const data = (answer.data && typeof answer.data === 'object') ? answer.data : {};
      if (typeof data.currentCoins === 'number') show(out.coins, data.currentCoins);
      if ('busy' in data) show(out.busy, data.busy ? '(busy)' : '');
      if (keepWords) return;
      const words = data.message || data.error || (answer.ok ? '' : answer.message);
      show(out.message, words || '', !answer.ok);
    };
    const refresh = async () => {
      const query = sid ? '?sid=' + encodeURIComponent(sid) : '';
      const answer = await fetchJson('/api/sub/status' + query);
      showAnswer(answer, endFailed && answer.ok);
    };
    // The session stays open, and polled, until the board takes the ending: coins the board
    // holds are the customer's, and Done must be there to press again.
    const end = async (path) => {
      if (poller) poller.stop();
      const answer = await fetchJson(path, { body: {} });
      endFailed = !answer.ok;
      showAnswer(answer);
      poller = endFailed ? poll(refresh, 2000) : null;
      return answer;
    };
    return {
      // Resolves to whether the board opened its slot.
      async start() {
        const answer = await fetchJson(startPath, { body: {} });
        showAnswer(answer);
        if (!answer.ok) return false;
        if (answer.data && answer.data.sid != null) sid = String(answer.data.sid);
        endFailed = false;
        poller = poll(refresh, 2000);
        refresh();
        return true;
      },
      open() { return poller !== null; },
      done() { return end('/api/sub/done'); },
      stop() { return end('/api/sub/insert-coin/stop'); },
    };
  }

  return { fetchJson, show, coinCount, poll, boardSession };
})();
