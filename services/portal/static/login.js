// The login page: buy time at the box's own coin slot, or connect with a voucher code. What
// the server knows reaches this script through the data- attributes of #login only, and every
// text it shows goes in through textContent.
'use strict';

(() => {
  const root = document.getElementById('login');
  if (!root) return;
  const settings = root.dataset;
  const $ = (id) => document.getElementById(id);
  const message = $('message');
  const insertButton = $('insert-coin');
  const paying = $('paying');
  const coinsOut = $('coins');
  const buysOut = $('buys');
  const countdownOut = $('countdown');
  const bought = $('bought');
  const voucherForm = $('voucher-form');
  const codeInput = $('code');
  const POLL_MS = 2000;  // well inside the slot watchdog's 15 s
  const countdownSecs = Number.parseInt(settings.countdown, 10) || 30;
  // The box's own slot serves only its own LAN; a sub-vendo's customers pay at their board.
  const ownSlot = Boolean(settings.ownCoin) && !settings.subVendo;

  let poller = null;
  let ticker = null;
  let deadline = 0;
  let coins = 0;
  let ending = false;
  let refusedAt = 0;  // the coins a refused Done saw: only more coins try again

  // The portal's own words: its message, else its error text.
  function reason(answer) {
    const data = answer.data || {};
    return data.message || data.error || answer.message;
  }

  function restartCountdown() {
    deadline = Date.now() + countdownSecs * 1000;
  }

  function showPaying(on) {
    paying.hidden = !on;
    insertButton.hidden = on || !ownSlot;
  }

  function stopPaying() {
    if (poller) poller.stop();
    if (ticker) clearInterval(ticker);
    poller = null;
    ticker = null;
    showPaying(false);
  }

  function showCoins(status) {
    const counted = status.coins_in_session || 0;
    // A slot without power takes no coin: the page says so instead of counting down.
    const unpowered = Boolean(status.slot_unpowered);
    $('slot-unpowered').hidden = !unpowered;
    $('countdown-line').hidden = unpowered;
    if (counted > coins || unpowered) restartCountdown();
    coins = counted;
    Portal.show(coinsOut, coins);
    const preview = status.combo_preview;
    Portal.show(buysOut, preview ? '= ' + preview.minutes + ' min (' + preview.summary + ')' : '');
  }

  // Vouchers the coins bought (Done's answer, or those the box sold for this device when the
  // session ended without the page); true when there were any.
  function showBought(vouchers) {
    const list = (vouchers || []).filter((v) => v && v.code);
    if (list.length === 0) return false;
    const first = list[0];
    Portal.show($('bought-code'), first.code);
    Portal.show($('bought-terms'), first.minutes + ' min, valid ' + first.validity_minutes +
                ' min' + (first.summary ? ' (' + first.summary + ')' : ''));
    const more = list.slice(1).map((v) => v.code + ' (' + v.minutes + ' min)');
    Portal.show($('bought-more'), more.length ? 'Your coins also bought: ' + more.join(', ') : '');
    $('bought-more').hidden = more.length === 0;
    bought.hidden = false;
    // The bought code has its own Connect: the field's would be a second one.
    voucherForm.hidden = true;
    return true;
  }

  async function refreshStatus() {
    const answer = await Portal.fetchJson('/api/status');
    if (!answer.ok || !answer.data || ending) return;
    if (!answer.data.paying_session_active) {
      // Ended at the box (the page was away too long, or no coin came): its coins were sold
      // to this device.
      stopPaying();
      if (showBought(answer.data.unused_vouchers)) Portal.show(message, '');
      return;
    }
    showCoins(answer.data);
  }

  // At zero the coins counted are bought; with none the session is let go.
  function tick() {
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    Portal.show(countdownOut, left);
    if (left === 0 && !ending) {
      if (coins > refusedAt) {
        done();
      } else if (coins === 0) {
        finishCancel();
      }
    }
  }

  function enterPaying(status) {
    stopPaying();
    ending = false;
    coins = 0;
    refusedAt = 0;
    bought.hidden = true;
    voucherForm.hidden = false;
    restartCountdown();
    showCoins(status || {});
    showPaying(true);
    tick();
    ticker = setInterval(tick, 1000);
    poller = Portal.poll(refreshStatus, POLL_MS, () => true);
  }

  async function startCoin() {
    insertButton.disabled = true;
    const answer = await Portal.fetchJson('/api/insert-coin/start', { body: {} });
    insertButton.disabled = false;
    if (!answer.ok) {
      Portal.show(message, reason(answer), true);
      return;
    }
    Portal.show(message, '');
    enterPaying();
    refreshStatus();
  }

  async function done() {
    ending = true;
    const answer = await Portal.fetchJson('/api/insert-coin/done', { body: {} });
    if (answer.ok) {
      stopPaying();
      showBought([answer.data.voucher].concat(answer.data.more_vouchers || []));
      Portal.show(message, '');
      return;
    }
    if (answer.error === 'no paying session') {
      // Ended at the box meanwhile: what it sold for this device is shown instead.
      stopPaying();
      const status = await Portal.fetchJson('/api/status');
      const sold = status.ok && status.data && showBought(status.data.unused_vouchers);
      Portal.show(message, sold ? '' : reason(answer), !sold);
      return;
    }
    // Refused with the session kept: the coins stay for the next Done.
    ending = false;
    refusedAt = coins;
    insertButton.hidden = !ownSlot;
    Portal.show(message, reason(answer) + '. Tap ' + insertButton.textContent.trim() +
                ' to add coins, or Cancel.', true);
  }

  async function finishCancel() {
    ending = true;
    stopPaying();
    const answer = await Portal.fetchJson('/api/insert-coin/cancel', { body: {} });
    Portal.show(message, answer.ok ? '' : reason(answer), !answer.ok);
  }

  function cancel() {
    const lose = 'Cancel and lose the ' + Portal.coinCount(coins) + ' inserted?';
    if (coins > 0 && !window.confirm(lose)) return;
    finishCancel();
  }

  async function connectWith(code) {
    const trimmed = code.trim();
    if (!trimmed) return;
    const answer = await Portal.fetchJson('/api/voucher/connect', { body: { code: trimmed } });
    if (!answer.ok) {
      Portal.show(message, reason(answer), true);
      return;
    }
    window.location.assign('/status');
  }

  // A reload while a session is open comes back to it.
  async function resumeOpenSession() {
    const answer = await Portal.fetchJson('/api/status');
    if (answer.ok && answer.data && answer.data.paying_session_active) enterPaying(answer.data);
  }

  // At a sub-vendo the segment's board sells the time and shows the code to type in below.
  const board = Portal.boardSession('/api/sub/insert-coin/start',
    { coins: $('board-coins'), busy: $('board-busy'), message: $('board-message') });
  const boardStart = $('board-start');
  const showBoard = () => {
    boardStart.hidden = !(settings.subVendo && settings.subReady) || board.open();
    $('board').hidden = !board.open();
  };
  // One ending at a time; one the board did not take leaves the panel open to press again.
  const boardEnds = [$('board-done'), $('board-stop')];
  const endBoard = async (ending) => {
    boardEnds.forEach((button) => { button.disabled = true; });
    await ending();
    boardEnds.forEach((button) => { button.disabled = false; });
    showBoard();
    if (!board.open()) codeInput.focus();
  };
  boardStart.addEventListener('click', async () => {
    boardStart.disabled = true;
    await board.start();
    boardStart.disabled = false;
    showBoard();
  });
  $('board-done').addEventListener('click', () => endBoard(board.done));
  $('board-stop').addEventListener('click', () => endBoard(board.stop));
  showBoard();

  insertButton.hidden = !ownSlot;
  if (settings.subVendo && !settings.subReady) $('sub-waiting').hidden = false;
  insertButton.addEventListener('click', startCoin);
  $('coin-done').addEventListener('click', done);
  $('coin-cancel').addEventListener('click', cancel);
  $('bought-connect').addEventListener('click', () => connectWith($('bought-code').textContent));
  voucherForm.addEventListener('submit', (event) => {
    event.preventDefault();
    connectWith(codeInput.value);
  });
  const resume = $('resume');
  if (resume) {
    $('resume-use').addEventListener('click', () => {
      codeInput.value = resume.dataset.code;
      connectWith(resume.dataset.code);
    });
  }
  if (ownSlot) resumeOpenSession();
})();
