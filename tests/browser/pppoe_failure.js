// The admin's PPPoE page when its server will not start, as the operator meets it. Started by
// tests/admin/pppoe/pppoe_browser_test inside a LAN client's network namespace, against the real
// admin with a systemctl whose start of the unit fails:
//   node pppoe_failure.js PASSWORD
// The switch is saved, the page shows systemd's own line, and the state that contradicts the
// switch says so.
'use strict';

const assert = require('node:assert/strict');
const { WAIT, text, signIn, main } = require('./admin_page');

async function run(page, password) {
  await signIn(page, password, '/pppoe');
  await page.check('#pppoe-enabled');
  await Promise.all([page.waitForURL(/\/pppoe\?error=apply_failed&detail=/, WAIT),
                     page.click('#pppoe-save')]);
  const error = await text(page, '#pppoe-error');
  assert.match(error, /^Settings saved, but applying them failed/);
  assert.match(error, /Job for taluvex-pppoe\.service failed because the control process exited/);
  assert.doesNotMatch(error, /logs|journalctl/);
  assert.equal(await page.isChecked('#pppoe-enabled'), true);
  assert.equal(await text(page, '#pppoe-state'), 'not running');
  assert.match(await text(page, '#pppoe-state-note'), /switched on, but its server is not running/);
  console.log('failure shown');
}

main(run);
