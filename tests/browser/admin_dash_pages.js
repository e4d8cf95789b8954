// The dashboard, traffic and ESP Vouchers pages in headless Chromium, as the operator's
// browser meets them. Started by tests/admin/dash_browser_test inside a LAN client's network
// namespace, against the real admin:
//   node admin_dash_pages.js PASSWORD
// The dashboard's cards fill from its polls; the traffic table lists the client that browses
// as not metered and the active grant's device by its MAC; Disconnect on the ESP Vouchers page brings its message and the new status.
'use strict';

const assert = require('node:assert/strict');
const { BOX, WAIT, text, signIn, main } = require('./admin_page');


async function run(page, password) {
  await signIn(page, password, '/dashboard');

  // Filled by the first polls: the status poll's client count, the WAN poll's cap.
  await page.waitForFunction(
      () => /^[0-9]+$/.test(document.getElementById('connected-clients').textContent.trim()),
      null, WAIT);
  await page.waitForFunction(
      () => document.getElementById('wan-down-cap').textContent.trim() === '50000', null, WAIT);
  assert.match(await text(page, '#clock-time'), /[0-9]/);
  console.log('dashboard filled');

  await page.goto(BOX + '/traffic');
  await page.waitForFunction(
      () => document.getElementById('traffic-rows').textContent.includes('not metered'), null, WAIT);
  assert.match(await text(page, '#traffic-rows'), /10\.0\.10\.50/);
  // The active grant's device is on no LAN here: listed by its MAC, and the one active customer;
  // the browsing client holds nothing and is not counted.
  assert.match(await text(page, '#traffic-rows'), /esp-13/);
  assert.equal(await text(page, '#traffic-active'), '1');
  console.log('traffic listed');

  await page.goto(BOX + '/esp-vouchers');  // its confirm dialogs accepted since the sign-in
  const row = page.locator('tr[data-code="esp-13"]');
  assert.equal((await row.locator('.status').textContent()).trim(), 'active');
  await Promise.all([page.waitForURL(BOX + '/esp-vouchers?flash=grant_disconnected', WAIT),
                     row.locator('button.disconnect').click()]);
  assert.match(await text(page, '#flash'), /^Customer disconnected/);
  assert.equal((await page.locator('tr[data-code="esp-13"] .status').textContent()).trim(),
               'revoked');
  console.log('grant disconnected');
}

main(run);
