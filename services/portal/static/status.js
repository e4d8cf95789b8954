// The status page: the session's code and a countdown from GET /api/session, Pause, and
// adding time with coins, at the box's slot or, on a sub-vendo segment, at the segment's
// board. What the server knows reaches this script through the data- attributes of #status
// and the JSON answers only; every text goes in through textContent.
'use strict';

(() => {
  const root = document.getElementById('status');
  if (!root) return;
  const settings = root.dataset;
  const $ = (id) => document.getElementById(id);
  const message = $('message');
  const IDLE_MS = 10000;
  const EXTENDING_MS = 2000;
  // A box without a coin slot of its own (the server role) takes coins only at its boards.
  const ownSlot = Boolean(settings.ownCoin);
  const SLOT_DOWN = 'The coin slot is not available right now. Please try again later.';

  let endsAt = 0;          // local clock, ms
  let atBoard = Boolean(settings.subVendo);
  let extending = false;   // an extend session at the box's slot is open
  let refused = false;     // ... and its Done was refused: more coins, or Cancel
  let ending = false;      // ... and its Done or Cancel is on its way
  let coins = 0;
  let minutesTotal = null;    // the voucher's minutes as last shown
  let minutesAtStart = null;  // ... when the extension at the box's slot began
  let poller = null;
  let leaving = false;
  let staying = false;     // a new voucher's code is shown: no move to /login
  const board = Portal.boardSession('/api/sub/extend/start',
    { coins: $('board-coins'), busy: $('board-busy'), message: $('board-message') });

  function reason(answer) {
    const data = answer.data || {};
    return data.message || data.error || answer.message;
  }

  function clock(seconds) {
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = (n) => String(n).padStart(2, '0');
    return (h > 0 ? h + ':' + two(m) : String(m)) + ':' + two(s);
  }

  function tick() {
    Portal.show($('time-left'), clock(Math.max(0, Math.round((endsAt - Date.now()) / 1000))));
  }

  function showButtons() {
    const busy = (extending && !refused) || board.open();
    $('extend-panel').hidden = !atBoard && !ownSlot;
    $('extend-start').hidden = busy || (atBoard ? !settings.subReady : !ownSlot);
    $('board-waiting').hidden = !(atBoard && !settings.subReady);
    $('extending').hidden = !extending;
    $('board').hidden = !board.open();
    $('pause').disabled = busy;
  }

  function showPreview(extend) {
    coins = extend ? extend.coins_inserted : 0;
    Portal.show($('extend-coins'), coins);
    Portal.show($('extend-preview'), extend && extend.added_minutes > 0
      ? '= +' + extend.added_minutes + ' min (' + extend.summary + ')' : '');
  }

  // The extend session ended at the box (no coin came for too long, or the portal restarted
  // and settled it): the minutes its coins added show in the voucher itself.
  function extendEndedAtBox(voucher) {
    extending = false;
    refused = false;
    pollEvery(IDLE_MS);
    const added = voucher && minutesAtStart !== null ? voucher.minutes_total - minutesAtStart : 0;
    Portal.show(message, added > 0
      ? 'The coin slot closed. Your coins added ' + added + ' min to your time.'
      : 'The coin slot closed.');
  }

  function showSession(data) {
    const voucher = data.voucher;
    if (extending && !ending && !data.extend) extendEndedAtBox(voucher);
    if (!voucher) {
      // The voucher stopped while coins went in: they are still the customer's.
      if (extending) {
        showPreview(data.extend);
      } else if (!staying) {
        window.location.assign('/login');
      }
      showButtons();
      return;
    }
    Portal.show($('session-code'), voucher.code);
    // The end on this device's clock: the server's own count of seconds left, so a device
    // whose clock is off still counts down right.
    endsAt = Date.now() + voucher.seconds_remaining_validity * 1000;
    minutesTotal = voucher.minutes_total;
    Portal.show($('session-minutes'), voucher.minutes_total > 0
      ? voucher.minutes_used + ' of ' + voucher.minutes_total + ' min used' : '');
    atBoard = Boolean(voucher.on_sub_vendo);
    if (extending) showPreview(data.extend);
    tick();
    showButtons();
  }

  // While extending, the poll says so: only the paying page keeps the slot's session alive.
  async function refresh() {
    const asked = extending;
    const answer = await Portal.fetchJson('/api/session' + (asked ? '?extending=1' : ''));
    // An answer to a question asked before the extension began or ended says nothing of it.
    if (answer.ok && answer.data && !leaving && asked === extending) showSession(answer.data);
  }

  function pollEvery(ms) {
    if (poller) poller.stop();
    poller = Portal.poll(refresh, ms, () => extending);
  }

  async function startExtend() {
    Portal.show(message, '');
    $('extended').hidden = true;
    if (atBoard) {
      await board.start();
      showButtons();
      return;
    }
    const answer = await Portal.fetchJson('/api/extend/start', { body: {} });
    if (!answer.ok) {
      // 503: the coin daemon does not answer, which is the operator's business.
      Portal.show(message, answer.status === 503 ? SLOT_DOWN : reason(answer), true);
      return;
    }
    // A restart after a refused Done keeps the session's coins.
    if (!extending) {
      showPreview(null);
      minutesAtStart = minutesTotal;
    }
    extending = true;
    refused = false;
    showButtons();
    pollEvery(EXTENDING_MS);
    refresh();
  }

  function listed(vouchers) {
    return vouchers.map((v) => v.code + ' (' + v.minutes + ' min)').join(', ');
  }

  function showExtended(data) {
    const voucher = data.voucher;
    const more = data.more_vouchers
      ? ' Your coins also bought: ' + listed(data.more_vouchers) + '.' : '';
    Portal.show($('extended'), '+' + voucher.added_minutes + ' min added (' + voucher.summary +
      '). Now ' + voucher.new_minutes_remaining + ' of ' + voucher.new_minutes_total +
      ' min left.' + more);
    $('extended').hidden = false;
  }

  function stopExtending() {
    extending = false;
    refused = false;
    showButtons();
    pollEvery(IDLE_MS);
  }

  async function endExtend(path) {
    ending = true;
    const answer = await Portal.fetchJson(path, { body: {} });
    ending = false;
    if (answer.ok) {
      stopExtending();
      Portal.show(message, '');
      if (answer.data.voucher) showExtended(answer.data);
    } else if (answer.data && answer.data.voucher) {
      // The voucher was paused, expired or gone meanwhile: the coins made new vouchers.
      stopExtending();
      staying = true;
      Portal.show(message, reason(answer) + '. Your coins made a new voucher: ' +
        listed([answer.data.voucher].concat(answer.data.more_vouchers || [])) +
        '. Enter it on the login page.', true);
    } else if (answer.error === 'no extend session') {
      stopExtending();
      Portal.show(message, reason(answer), true);
    } else {
      // Refused with the session kept: its coins wait for more coins, or a Cancel.
      refused = true;
      showButtons();
      Portal.show(message, reason(answer) + '. Tap ' +
        $('extend-start').textContent.trim() + ' to add coins, or Cancel.', true);
    }
    refresh();
  }

  async function endBoard(end) {
    await end();
    showButtons();
    refresh();
  }

  async function pause() {
    $('pause').disabled = true;
    const answer = await Portal.fetchJson('/api/voucher/logout', { body: {} });
    if (!answer.ok) {
      $('pause').disabled = false;
      Portal.show(message, reason(answer), true);
      return;
    }
    leaving = true;
    if (poller) poller.stop();
    const voucher = answer.data.voucher;
    const summary = voucher && { code: voucher.code, used: voucher.minutes_used,
      left: voucher.minutes_remaining, total: voucher.minutes_total };
    if (voucher && voucher.expires_at) summary.until = voucher.expires_at;
    const query = summary ? '?' + new URLSearchParams(summary).toString() : '';
    window.location.assign('/logout' + query);
  }

  // Leaving with the box's slot open ends the session with Done: coins dropped since the last
  // poll are credited too, and without a coin Done lets the slot go as Cancel would.
  window.addEventListener('pagehide', () => {
    if (!extending) return;
    extending = false;
    refused = false;
    navigator.sendBeacon('/api/extend/done', new Blob(['{}'], { type: 'application/json' }));
  });

  $('extend-start').addEventListener('click', startExtend);
  $('extend-done').addEventListener('click', () => endExtend('/api/extend/done'));
  $('extend-cancel').addEventListener('click', () => {
    const lose = 'Cancel and lose the ' + Portal.coinCount(coins) + ' inserted?';
    if (coins > 0 && !window.confirm(lose)) return;
    endExtend('/api/extend/cancel');
  });
  $('board-done').addEventListener('click', () => endBoard(board.done));
  $('board-stop').addEventListener('click', () => endBoard(board.stop));
  $('pause').addEventListener('click', pause);
  setInterval(tick, 1000);
  showButtons();
  pollEvery(IDLE_MS);
  refresh();
})();
