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
  let coins = 0;
  let poller = null;
  let leaving = false;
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
    const busy = extending || board.open();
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

  function showSession(data) {
    const voucher = data.voucher;
    if (!voucher) {
      if (!extending) window.location.assign('/login');
      return;
    }
    Portal.show($('session-code'), voucher.code);
    // The end on this device's clock: the server's own count of seconds left, so a device
    // whose clock is off still counts down right.
    endsAt = Date.now() + voucher.seconds_remaining_validity * 1000;
    Portal.show($('session-minutes'), voucher.minutes_total > 0
      ? voucher.minutes_used + ' of ' + voucher.minutes_total + ' min used' : '');
    atBoard = Boolean(voucher.on_sub_vendo);
    if (extending) showPreview(data.extend);
    tick();
    showButtons();
  }

  async function refresh() {
    const answer = await Portal.fetchJson('/api/session');
    if (answer.ok && answer.data && !leaving) showSession(answer.data);
  }

  function pollEvery(ms) {
    if (poller) poller.stop();
    poller = Portal.poll(refresh, ms);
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
    extending = true;
    showPreview(null);
    showButtons();
    pollEvery(EXTENDING_MS);
    refresh();
  }

  function showExtended(voucher) {
    Portal.show($('extended'), '+' + voucher.added_minutes + ' min added (' + voucher.summary +
      '). Now ' + voucher.new_minutes_remaining + ' of ' + voucher.new_minutes_total +
      ' min left.');
    $('extended').hidden = false;
  }

  async function endExtend(path) {
    extending = false;
    showButtons();
    pollEvery(IDLE_MS);
    const answer = await Portal.fetchJson(path, { body: {} });
    if (answer.ok && answer.data.voucher) {
      showExtended(answer.data.voucher);
    } else if (!answer.ok) {
      const made = answer.data && answer.data.voucher;
      // A voucher paused or gone meanwhile: the coins made a new one, shown here.
      Portal.show(message, made ? reason(answer) + '. Your coins made a new voucher: ' +
        made.code + ' (' + made.minutes + ' min).' : reason(answer), true);
    }
    refresh();
  }

  async function endBoard(ending) {
    await ending();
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
    const query = voucher ? '?' + new URLSearchParams({ code: voucher.code,
      used: voucher.minutes_used, left: voucher.minutes_remaining,
      total: voucher.minutes_total }).toString() : '';
    window.location.assign('/logout' + query);
  }

  // Leaving with the box's slot open ends the session with Done: coins dropped since the last
  // poll are credited too, and without a coin Done lets the slot go as Cancel would.
  window.addEventListener('pagehide', () => {
    if (!extending) return;
    extending = false;
    navigator.sendBeacon('/api/extend/done', new Blob(['{}'], { type: 'application/json' }));
  });

  $('extend-start').addEventListener('click', startExtend);
  $('extend-done').addEventListener('click', () => endExtend('/api/extend/done'));
  $('extend-cancel').addEventListener('click', () => {
    if (coins > 0 && !window.confirm('Cancel and lose the ' + coins + ' coin(s) inserted?')) return;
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
