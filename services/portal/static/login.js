// The login page: buy time at the box's coin slot, or connect with a voucher code. What the
// server knows reaches this script through the data- attributes of #login only.
'use strict';

(() => {
  const root = document.getElementById('login');
  if (!root) return;
  const settings = root.dataset;
  const message = document.getElementById('message');
  const insertButton = document.getElementById('insert-coin');
  const paying = document.getElementById('paying');
  const coinsOut = document.getElementById('coins');
  const buysOut = document.getElementById('buys');
  const countdownOut = document.getElementById('countdown');
  const POLL_MS = 2000;  // well inside the slot watchdog's 15 s
  const countdownSecs = Number.parseInt(settings.countdown, 10) || 30;
  let poller = null;
  let deadline = 0;

  function setPaying(on) {
    paying.hidden = !on;
    insertButton.hidden = on;
  }

  function endPaying() {
    if (poller) poller.stop();
    poller = null;
    setPaying(false);
  }

  async function refreshStatus() {
    const answer = await Portal.fetchJson('/api/status');
    if (!answer.ok || !answer.data) return;
    const status = answer.data;
    const coins = status.coins_in_session || 0;
    if (coins > Number(coinsOut.textContent || 0)) deadline = Date.now() + countdownSecs * 1000;
    Portal.show(coinsOut, coins);
    const preview = status.combo_preview;
    Portal.show(buysOut, preview ? preview.minutes + ' min' : '');
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    Portal.show(countdownOut, left);
    if (!status.paying_session_active) endPaying();
  }

  async function startCoin() {
    insertButton.disabled = true;
    const answer = await Portal.fetchJson('/api/insert-coin/start', { body: {} });
    insertButton.disabled = false;
    if (!answer.ok) {
      Portal.show(message, answer.message, true);
      return;
    }
    Portal.show(message, '');
    Portal.show(coinsOut, 0);
    deadline = Date.now() + countdownSecs * 1000;
    setPaying(true);
    poller = Portal.poll(refreshStatus, POLL_MS);
  }

  async function finishCoin(path) {
    endPaying();
    const answer = await Portal.fetchJson(path, { body: {} });
    if (!answer.ok) {
      Portal.show(message, answer.message, true);
      return;
    }
    const code = answer.data && answer.data.code;
    if (code) {
      document.getElementById('code').value = code;
      Portal.show(message, 'Your voucher: ' + code);
    } else {
      Portal.show(message, answer.message);
    }
  }

  async function connect(event) {
    event.preventDefault();
    const code = document.getElementById('code').value.trim();
    if (!code) return;
    const answer = await Portal.fetchJson('/api/voucher/connect', { body: { code } });
    if (!answer.ok) {
      Portal.show(message, answer.message, true);
      return;
    }
    window.location.assign('/status');
  }

  if (settings.subVendo && !settings.subReady) {
    insertButton.hidden = true;
    document.getElementById('sub-waiting').hidden = false;
  } else if (!settings.ownCoin && !settings.subVendo) {
    insertButton.hidden = true;
  }
  insertButton.addEventListener('click', startCoin);
  document.getElementById('coin-done').addEventListener('click',
      () => finishCoin('/api/insert-coin/done'));
  document.getElementById('coin-cancel').addEventListener('click',
      () => finishCoin('/api/insert-coin/cancel'));
  document.getElementById('voucher-form').addEventListener('submit', connect);
})();
