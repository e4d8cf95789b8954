// The customer pages' scripts in headless Chromium, as a customer's phone runs them. Started
// by tests/portal/browser_test inside a customer's network namespace, against the real portal:
//   node portal_pages.js buy           Insert Coin, 12 coins, Done, Connect
//   node portal_pages.js code CODE     a wrong code, then CODE typed in lower case with blanks
//   node portal_pages.js probe         a phone's probe of another site first, then 5 coins,
//                                      Done, Connect, the status page, that site's own page,
//                                      Pause
//   node portal_pages.js pause CODE    the status page of CODE, Pause, the Session Paused page,
//                                      then the login page's resume card
//   node portal_pages.js extend CODE   Insert coins on the status page, 2 coins, Done
//   node portal_pages.js leave CODE    Insert coins, 3 coins, then away from the page
//   node portal_pages.js cancel CODE   Insert coins, 1 coin, Cancel not confirmed, 4 more,
//                                      Cancel confirmed
//   node portal_pages.js dash CODE     Insert coins, 2 coins, away before the page saw them
//   node portal_pages.js restarted CODE Insert coins, 2 coins, then RESTART_ASKED is made for
//                                      the test to restart the portal, which settles them
//   node portal_pages.js hidden        Insert Coin, the page hidden 30 s while 6 coins go in,
//                                      back, Done
//   node portal_pages.js refused       Insert Coin, 3 coins that buy nothing, Done refused,
//                                      Cancel not confirmed, Insert Coin again, 7 more, Done
//   node portal_pages.js unpowered     Insert Coin, the box reports the slot without power,
//                                      then powered again
//   node portal_pages.js expired CODE  Insert coins on the status page, 2 coins, CODE expires,
//                                      1 more coin, Done
//   node portal_pages.js noslot CODE   the status page of a box without a coin slot
//   node portal_pages.js slotdown CODE Insert coins on the status page, the coin daemon away
//   node portal_pages.js board         at a sub-vendo: Insert Coin at the board, a Done the
//                                      relay could not deliver, Done again
//   node portal_pages.js serve SOCKET  one Chromium for many of the above: each connection to
//                                      the Unix socket SOCKET sends one line, the JSON array of
//                                      a mode and its code, and is answered one line, {"ok":
//                                      true} or {"ok": false, "error": ...}, once that mode has
//                                      run in a browser context of its own (cookies, storage
//                                      and cache as fresh as a new browser's); SIGTERM, or
//                                      the end of the program that started it, ends it
// The coins are coin_events rows written here, as the coin daemon writes them. Nothing else
// of the box is touched; the test checks the box's side once this has passed.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const { chromium } = require('playwright-core');

const BOX = 'http://10.0.10.1';
// A site behind the box's WAN that answers every page with its own 404.
const FOREIGN = 'http://198.51.100.1';
const DB = '/var/lib/taluvex/state.db';
const WAIT = { timeout: 15000 };
// Made by the restarted mode once its coins are in: the test then restarts the portal.
const RESTART_ASKED = '/run/taluvex-pages-restart-asked';

function addCoins(n) {
  const rows = Array(n).fill("(strftime('%s','now'), 1)").join(', ');
  execFileSync('sqlite3', [DB, 'INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES ' + rows]);
}

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

async function buy(page) {
  await page.goto(BOX + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.click('#insert-coin');
  await page.waitForSelector('#paying:not([hidden])', WAIT);
  addCoins(12);
  await page.waitForFunction(() => document.getElementById('coins').textContent === '12', null,
                             WAIT);
  assert.equal(await text(page, '#buys'), '= 100 min (P10 + 2xP1)');
  await page.click('#coin-done');
  await page.waitForSelector('#bought:not([hidden])', WAIT);
  const code = await text(page, '#bought-code');
  assert.match(code, /^[A-Z2-9]{8}$/);
  assert.equal(await text(page, '#bought-terms'), '100 min, valid 396 min (P10 + 2xP1)');
  // One Connect: the bought code's, not the typed code's besides.
  assert.equal(await page.isHidden('#voucher-form'), true);
  await Promise.all([page.waitForURL(BOX + '/status', WAIT), page.click('#bought-connect')]);
  console.log('bought and connected ' + code);
}

async function typed(page, code) {
  await page.goto(BOX + '/login');
  await page.fill('#code', 'nope2345');
  await page.click('#voucher-form button[type=submit]');
  await page.waitForFunction(
      () => document.getElementById('message').textContent === 'voucher not found', null, WAIT);
  await page.fill('#code', '  ' + code.toLowerCase() + ' ');
  await Promise.all([page.waitForURL(BOX + '/status', WAIT),
                     page.click('#voucher-form button[type=submit]')]);
  console.log('connected ' + code);
}

// As when the customer switches to another app: the page is told it is hidden.
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true,
                                                         get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function showsText(page, selector, wanted) {
  await page.waitForFunction(([s, w]) => document.querySelector(s).textContent === w,
                             [selector, wanted], WAIT);
}

async function startPaying(page) {
  await page.goto(BOX + '/login');
  await page.click('#insert-coin');
  await page.waitForSelector('#paying:not([hidden])', WAIT);
}

async function hidden(page) {
  await startPaying(page);
  await setHidden(page, true);
  for (let n = 1; n <= 6; n++) {
    addCoins(1);
    await showsText(page, '#coins', String(n));
    await page.waitForTimeout(5000);
  }
  await setHidden(page, false);
  await page.click('#coin-done');
  await page.waitForSelector('#bought:not([hidden])', WAIT);
  assert.equal(await text(page, '#bought-terms'), '30 min, valid 108 min (6xP1)');
  console.log('bought ' + await text(page, '#bought-code') + ' with the page hidden');
}

// While the box reports the open purchase's slot without power, the page says so instead of
// counting down; once it is powered again the countdown is back.
async function unpowered(page) {
  await startPaying(page);
  await page.route(BOX + '/api/status', async (route) => {
    const answer = await route.fetch();
    const status = await answer.json();
    status.slot_unpowered = true;
    route.fulfill({ response: answer, json: status });
  });
  await page.waitForSelector('#slot-unpowered:not([hidden])', WAIT);
  assert.equal(await page.isHidden('#countdown-line'), true);
  await page.unroute(BOX + '/api/status');
  await page.waitForSelector('#slot-unpowered', { state: 'hidden', ...WAIT });
  assert.equal(await page.isVisible('#countdown-line'), true);
  assert.equal(await page.isVisible('#paying'), true);
  console.log('the unpowered slot shown, then the countdown');
}

async function refused(page) {
  await startPaying(page);
  addCoins(3);
  await showsText(page, '#coins', '3');
  await page.click('#coin-done');
  await page.waitForFunction(() => /no rate combo possible.*Cancel/.test(
      document.getElementById('message').textContent), null, WAIT);
  assert.equal(await page.isVisible('#paying'), true);
  // Cancel asks first, counting the coins in words; kept, they stay for the next Done.
  const asked = new Promise((resolve) => page.once('dialog', (dialog) => {
    resolve(dialog.message());
    dialog.dismiss();
  }));
  await page.click('#coin-cancel');
  assert.equal(await asked, 'Cancel and lose the 3 coins inserted?');
  await page.click('#insert-coin');
  addCoins(7);
  await showsText(page, '#coins', '10');
  await page.click('#coin-done');
  await page.waitForSelector('#bought:not([hidden])', WAIT);
  assert.equal(await text(page, '#bought-terms'), '90 min, valid 360 min (P10)');
  console.log('bought ' + await text(page, '#bought-code') + ' after a refused Done');
}

async function statusOf(page, code) {
  await page.goto(BOX + '/status');
  await showsSession(page, code);
}

// The status page shows the session's code and the time it has left.
async function showsSession(page, code) {
  await page.waitForFunction((c) => document.getElementById('session-code').textContent === c,
                             code, WAIT);
  await page.waitForFunction(() => /^\d+:\d\d(:\d\d)?$/.test(
      document.getElementById('time-left').textContent) &&
      document.getElementById('time-left').textContent !== '0:00', null, WAIT);
}

// A phone's sign-in window opens its probe of some site, which the box answers until the
// phone has paid and from then on lets through: the pages after it stay the portal's.
async function probe(page) {
  await page.goto(FOREIGN + '/generate_204');
  assert.equal(page.url(), BOX + '/login');
  await page.click('#insert-coin');
  await page.waitForSelector('#paying:not([hidden])', WAIT);
  addCoins(5);
  await showsText(page, '#coins', '5');
  await page.click('#coin-done');
  await page.waitForSelector('#bought:not([hidden])', WAIT);
  const code = await text(page, '#bought-code');
  await Promise.all([page.waitForURL(BOX + '/status', WAIT), page.click('#bought-connect')]);
  await showsSession(page, code);
  const site = await page.context().newPage();
  const answer = await site.goto(FOREIGN + '/generate_204');
  assert.equal(answer.status(), 404);
  assert.equal(await answer.text(), 'not a page of this site');
  await site.close();
  await Promise.all([page.waitForURL((url) => url.origin === BOX && url.pathname === '/logout',
                                     WAIT),
                     page.click('#pause')]);
  assert.equal(await text(page, '#paused-code'), code);
  console.log('came through a probe, bought, connected and paused ' + code);
}

async function pause(page, code) {
  await statusOf(page, code);
  assert.equal(await text(page, '#session-minutes'), '20 of 60 min used');
  await Promise.all([page.waitForURL(/\/logout\?/, WAIT), page.click('#pause')]);
  const query = [...new URL(page.url()).searchParams.entries()];
  assert.deepEqual(query.slice(0, 4),
                   [['code', code], ['used', '20'], ['left', '40'], ['total', '60']]);
  assert.equal(query[4][0], 'until');
  assert.match(query[4][1], /^\d+$/);
  assert.equal(await text(page, '#paused-code'), code);
  assert.equal(await text(page, '#paused-left'), '40');
  // The validity runs on during the pause: the page says until when the code is good.
  assert.match(await text(page, '#paused-valid-until'),
               /^Use it by \d+ [A-Z][a-z]{2} \d{4}, \d+:\d\d [AP]M: the pause stops your minutes, not this date\.$/);
  await Promise.all([page.waitForURL(BOX + '/login', WAIT), page.click('#back-to-login')]);
  assert.equal(await page.getAttribute('#resume', 'data-code'), code);
  console.log('paused ' + code);
}

async function openExtend(page, code, coins) {
  await statusOf(page, code);
  await page.click('#extend-start');
  await page.waitForSelector('#extending:not([hidden])', WAIT);
  addCoins(coins);
  await page.waitForFunction((n) => document.getElementById('extend-coins').textContent === n,
                             String(coins), WAIT);
}

async function extend(page, code) {
  await openExtend(page, code, 2);
  assert.equal(await text(page, '#extend-preview'), '= +10 min (2xP1)');
  await page.click('#extend-done');
  await page.waitForSelector('#extended:not([hidden])', WAIT);
  assert.equal(await text(page, '#extended'), '+10 min added (2xP1). Now 50 of 70 min left.');
  await page.waitForFunction(
      () => document.getElementById('session-minutes').textContent === '20 of 70 min used', null,
      WAIT);
  console.log('extended ' + code);
}

// Cancel asks first, counting the coins in words, and the answer to the question it asked.
async function cancelAsked(page, accept) {
  const asked = new Promise((resolve) => page.once('dialog', (dialog) => {
    resolve(dialog.message());
    return accept ? dialog.accept() : dialog.dismiss();
  }));
  await page.click('#extend-cancel');
  return asked;
}

async function cancel(page, code) {
  await openExtend(page, code, 1);
  assert.equal(await cancelAsked(page, false), 'Cancel and lose the 1 coin inserted?');
  assert.equal(await page.isVisible('#extending'), true);
  addCoins(4);
  await showsText(page, '#extend-coins', '5');
  assert.equal(await cancelAsked(page, true), 'Cancel and lose the 5 coins inserted?');
  await page.waitForSelector('#extending', { state: 'hidden', ...WAIT });
  console.log('cancelled the extension of ' + code + ' with 5 coins');
}

async function leave(page, code) {
  await openExtend(page, code, 3);
  await page.goto('about:blank');
  console.log('left ' + code + ' with 3 coins');
}

async function expired(page, code) {
  await openExtend(page, code, 2);
  execFileSync('sqlite3', [DB, "UPDATE vouchers SET status = 'expired' WHERE code = '" + code +
                           "'"]);
  addCoins(1);
  await showsText(page, '#extend-coins', '3');
  await page.click('#extend-done');
  await page.waitForFunction(() => /voucher is expired, cannot extend\. Your coins made a new voucher: [A-Z2-9]{8} \(15 min\)/.test(
      document.getElementById('message').textContent), null, WAIT);
  console.log('expired ' + code + ': ' + await text(page, '#message'));
}

async function dash(page, code) {
  await statusOf(page, code);
  await page.click('#extend-start');
  await page.waitForSelector('#extending:not([hidden])', WAIT);
  addCoins(2);
  await page.goto('about:blank');
  console.log('left ' + code + ' right after 2 coins');
}

// The portal restarts mid-extension and credits the coins as it starts: the page says what they
// added, not only that the slot closed.
async function restarted(page, code) {
  await openExtend(page, code, 2);
  fs.writeFileSync(RESTART_ASKED, '');
  await page.waitForFunction(() => document.getElementById('message').textContent ===
      'The coin slot closed. Your coins added 10 min to your time.', null, WAIT);
  assert.equal(await page.isHidden('#extending'), true);
  console.log('restarted mid-extension of ' + code);
}

async function noSlot(page, code) {
  await statusOf(page, code);
  assert.equal(await page.isHidden('#extend-panel'), true);
  assert.equal(await page.isHidden('#extend-start'), true);
  console.log('no coins offered for ' + code);
}

async function slotDown(page, code) {
  await statusOf(page, code);
  await page.click('#extend-start');
  await page.waitForFunction(() => document.getElementById('message').textContent !== '', null,
                             WAIT);
  assert.equal(await text(page, '#message'),
               'The coin slot is not available right now. Please try again later.');
  console.log('slot unavailable for ' + code);
}

// The board's side of the relay is played here: what the page does with its answers is the
// point, and the relay's own tests cover the rest.
async function boardDone(page) {
  const asked = { done: 0, status: 0 };
  await page.route(BOX + '/api/sub/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    const json = (status, body) => route.fulfill({
      status, contentType: 'application/json', body: JSON.stringify(body) });
    if (path === '/api/sub/insert-coin/start') return json(200, { ok: true, sid: 's1' });
    if (path === '/api/sub/status') {
      asked.status += 1;
      return json(200, { currentCoins: 3, busy: false });
    }
    if (path === '/api/sub/done') {
      asked.done += 1;
      return asked.done === 1 ? json(502, { ok: false, error: 'vendo unreachable' })
        : json(200, { ok: true });
    }
    return json(404, { ok: false, error: 'not a board route' });
  });
  await page.goto(BOX + '/login');
  await page.click('#board-start');
  await page.waitForFunction(() => document.getElementById('board-coins').textContent === '3',
                             null, WAIT);
  await page.click('#board-done');
  await page.waitForFunction(
    () => document.getElementById('board-message').textContent === 'vendo unreachable', null, WAIT);
  assert.equal(await page.isHidden('#board'), false, 'the panel closed on a failed Done');
  // The session is still polled, and the error stays until Done is pressed again.
  const polled = asked.status;
  const until = Date.now() + WAIT.timeout;
  while (asked.status < polled + 2) {
    assert.ok(Date.now() < until, 'the board session was not polled after the failed Done');
    await page.waitForTimeout(100);
  }
  assert.equal(await text(page, '#board-message'), 'vendo unreachable');
  assert.equal(await page.isEnabled('#board-done'), true);
  await page.click('#board-done');
  await page.waitForSelector('#board', { state: 'hidden', ...WAIT });
  assert.equal(asked.done, 2);
  console.log('a failed Done at the board pressed again');
}

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
}

async function run(page, mode, code) {
  // Modes that need the real status page.
  const statusModes = { pause, extend, cancel, leave, dash, expired, restarted, noslot: noSlot,
                        slotdown: slotDown, probe };
  if (mode in statusModes) {
    await statusModes[mode](page, code);
    return;
  }
  // The status page is not the login page's business: any answer will do.
  await page.route(BOX + '/status', (route) => route.fulfill({
    status: 200, contentType: 'text/html', body: '<p>status</p>' }));
  if (mode === 'buy') {
    await buy(page);
  } else if (mode === 'hidden') {
    await hidden(page);
  } else if (mode === 'refused') {
    await refused(page);
  } else if (mode === 'unpowered') {
    await unpowered(page);
  } else if (mode === 'board') {
    await boardDone(page);
  } else {
    await typed(page, code);
  }
}

// The browser started once; each request in a context of its own, closed after it, and
// answered only then, so that the next request finds nothing of this one.
async function serve(socketPath) {
  const browser = await launch();
  const server = net.createServer((socket) => {
    let received = '';
    socket.setEncoding('utf8');
    socket.on('data', async (chunk) => {
      received += chunk;
      const end = received.indexOf('\n');
      if (end < 0) return;
      const [mode, code] = JSON.parse(received.slice(0, end));
      received = '';
      let answer = { ok: true };
      const context = await browser.newContext();
      try {
        await run(await context.newPage(), mode, code);
      } catch (e) {
        console.error(e);
        answer = { ok: false, error: String(e && e.stack ? e.stack : e) };
      } finally {
        await context.close();
      }
      socket.end(JSON.stringify(answer) + '\n');
    });
  });
  let ending = false;
  const end = () => {
    if (ending) return;
    ending = true;
    server.close();
    browser.close().finally(() => process.exit(0));
  };
  process.on('SIGTERM', end);
  // A test program killed before it could end this one leaves no browser behind.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) end();
  }, 1000).unref();
  fs.rmSync(socketPath, { force: true });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  console.log('serving on ' + socketPath);
}

(async () => {
  const [mode, code] = process.argv.slice(2);
  if (mode === 'serve') {
    await serve(code);
    return;
  }
  const browser = await launch();
  try {
    await run(await browser.newPage(), mode, code);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
