// The login page's script in headless Chromium, as a customer's phone runs it. Started by
// tests/portal/browser_test inside a customer's network namespace, against the real portal:
//   node portal_pages.js buy           Insert Coin, 12 coins, Done, Connect
//   node portal_pages.js code CODE     a wrong code, then CODE typed in lower case with blanks
// The coins are coin_events rows written here, as the coin daemon writes them. Nothing else
// of the box is touched; the test checks the box's side once this has passed.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const BOX = 'http://10.0.10.1';
const DB = '/var/lib/taluvex/state.db';
const WAIT = { timeout: 15000 };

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

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const page = await browser.newPage();
    // The status page is not this page's business: any answer will do.
    await page.route(BOX + '/status', (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: '<p>status</p>' }));
    const [mode, code] = process.argv.slice(2);
    if (mode === 'buy') {
      await buy(page);
    } else {
      await typed(page, code);
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
