// The setup wizard in headless Chromium, as the owner of a fresh box walks it. Started by
// tests/admin/wizard/wizard_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node admin_wizard.js CLOUD_PID
// / leads to the welcome step; a password of eight blanks signs in; " MyBox-01 " is applied;
// DHCP applies; the test page shows HTTP 200, then "could not connect to ..." once the cloud
// stand-in (CLOUD_PID) is stopped; the stored vendo, which this coin-less machine cannot have,
// shows as server and finishes as server on the dashboard, the finish saying that the router
// API's password is left; /wizard then leads to the login page.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const { BOX, WAIT, text, submit } = require('./admin_page');


// A kill is delivered, not done: until the process has exited its listening socket still
// takes connections, which then break off instead of being refused.
async function stop(pid) {
  process.kill(pid, 'SIGKILL');
  for (const until = Date.now() + WAIT.timeout; Date.now() < until;) {
    let state;
    try {
      state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
    } catch {
      return;
    }
    if (state === 'Z' || state === 'X') return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`process ${pid} did not end after SIGKILL`);
}

async function run(browser, cloudPid) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(BOX + '/');
  assert.equal(page.url(), BOX + '/wizard/welcome');
  assert.equal(await text(page, 'title'), 'Setup \u2014 Taluvex');
  await page.fill('#wizard-setup input[name=password]', '        ');
  await page.fill('#wizard-setup input[name=password_confirm]', '        ');
  await submit(page, '#wizard-setup button[type=submit]', '/wizard/hostname');
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === 'taluvex_admin_session' && c.httpOnly));
  console.log('password set');

  await page.fill('#hostname', ' MyBox-01 ');
  await submit(page, '#wizard-hostname button[type=submit]', '/wizard/wan');
  console.log('hostname applied');

  await page.check('#wizard-wan input[name=mode][value=dhcp]');
  await submit(page, '#wizard-wan button[type=submit]', '/wizard/test');
  assert.equal(await text(page, '#server-result'), 'HTTP 200');
  console.log('cloud answered');

  await stop(Number(cloudPid));
  // "Test again" says that it works while the test runs (the click's own navigation is
  // stopped here, so that the note can be read before the answer replaces the page).
  await page.evaluate(() => document.querySelector('#retest')
    .addEventListener('click', (event) => event.preventDefault()));
  await page.click('#retest');
  assert.equal(await text(page, 'p:has(#retest) + p.busy'),
               'Testing the connection: this takes up to half a minute.');
  await page.reload();
  assert.match(await text(page, '#server-result'), /^could not connect to /);
  console.log('cloud gone');

  await page.click('#to-done');
  await page.waitForURL(BOX + '/wizard/done', WAIT);
  // The stored vendo cannot be had without a coin slot: server is checked, vendo is not, and
  // the form finishes as it stands.
  assert.equal(await page.isChecked('#role-server'), true);
  assert.equal(await page.isChecked('#role-vendo'), false);
  assert.equal(await page.isDisabled('#role-vendo'), true);
  assert.match(await text(page, '#role-vendo-note'), /no coin slot/);
  // No step asks for the router API's password: the finish says it is left, and where.
  const left = (await text(page, '#done-left')).replace(/\s+/g, ' ');
  assert.match(left, /^Left after setup: the router API still takes the password the box ships/);
  assert.match(left, /on the Network page/);
  await submit(page, '#wizard-done button[type=submit]', '/dashboard?flash=wizard_done');
  const done = await text(page, '#setup-done');
  assert.match(done, /^Setup is done, with one thing left: the router API's own password/);
  assert.doesNotMatch(done, /ready/);
  assert.match(await text(page, '#rosapi-pass-shipped'), /set one of your own/);
  console.log('finished');

  const stranger = await (await browser.newContext()).newPage();
  await stranger.goto(BOX + '/wizard');
  assert.equal(stranger.url(), BOX + '/login');
  console.log('wizard closed');
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    await run(browser, process.argv[2]);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
