// The admin's system page in headless Chromium, as the operator uses it. Started by
// tests/admin/system/system_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node system_page.js PASSWORD
// The page loads with its units; restarting the portal shows the flash with the unit; a static
// WAN with a bad gateway shows the error; sub-vendo admin access is allowed, then blocked; a
// check for updates names the missing update source; the time zone form warns that the admin
// restarts.
'use strict';

const assert = require('node:assert/strict');
const { text, submit, signIn, main } = require('./admin_page');


async function run(page, password) {
  await signIn(page, password, '/system');
  assert.equal(await text(page, 'title'), 'System \u2014 Taluvex Admin');
  assert.equal(await text(page, '#unit-taluvex-portal .unit-state'), 'active');
  console.log('page loaded');

  await submit(page, '#restart-taluvex-portal', '/system?flash=service_restarted&unit=taluvex-portal');
  assert.equal(await text(page, '#flash'), 'Service restarted. taluvex-portal');
  console.log('portal restarted');

  await page.selectOption('#wan-mode-select', 'static');
  await page.fill('#wan-static-address', '192.168.1.100/24');
  await page.fill('#wan-static-gateway', '192.168.1.300');
  await submit(page, '#wan-apply', '/system?error=invalid_gateway');
  assert.equal(await text(page, '#error'), 'Gateway must be a valid IPv4 address.');
  console.log('gateway refused');

  assert.match(await text(page, '#sv-admin-state'), /^Blocked\./);
  await submit(page, '#sv-admin-toggle', '/system?flash=sv_admin_on');
  assert.match(await text(page, '#flash'), /^Sub-vendo & PPPoE customers can now reach the admin login\./);
  assert.match(await text(page, '#sv-admin-state'), /^Allowed\./);
  await submit(page, '#sv-admin-toggle', '/system?flash=sv_admin_off');
  assert.match(await text(page, '#sv-admin-state'), /^Blocked\./);
  console.log('sub-vendo admin toggled');

  // A box installed from the package has no update source until the operator adds one.
  await submit(page, '#check-updates', '/system?error=ota_no_source');
  const updates = await text(page, '#error');
  assert.match(updates, /no update source is set up on this box/);
  assert.doesNotMatch(updates, /internet|WAN Status/);
  assert.match(await text(page, '#ota-error'), /taluvex\.sources does not exist\.$/);
  assert.doesNotMatch(await text(page, '#updates'), /flash a fresh image/);
  console.log('missing update source named');

  // The form says what setting the zone does to the operator's session before it is sent.
  assert.equal(await text(page, '#timezone-note'),
    'Setting the zone restarts the admin: you will sign in again.');
  await page.fill('#timezone-input', 'Pacific/Chatham');
  await submit(page, '#timezone-apply', '/system?flash=timezone_applied');
  assert.equal(await text(page, '#flash'), 'Time zone set. Times on every page and the start of '
    + 'each sales day now follow it. The admin restarts in a moment: sign in again then.');
  console.log('time zone set');
}

main(run);
