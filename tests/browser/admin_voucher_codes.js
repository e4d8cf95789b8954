// A code a board made may hold "/", "#" or "?": the voucher page revokes one such code and adds
// time to another from their rows, in headless Chromium. Started by
// tests/admin/sales/vouchers_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node admin_voucher_codes.js PASSWORD
'use strict';

const assert = require('node:assert/strict');
const { BOX, WAIT, text, signIn, main } = require('./admin_page');

async function submitAndWait(page, url, click) {
  await Promise.all([page.waitForURL(url, WAIT), click()]);
}

main(async (page, password) => {
  await signIn(page, password, '/vouchers');
  await submitAndWait(page, BOX + '/vouchers?flash=revoked',
                      () => page.locator('tr[data-code="AB/CD#1?"] form.revoke button').click());
  assert.equal(await text(page, 'tr[data-code="AB/CD#1?"] .status'), 'revoked');
  console.log('revoked');

  const row = page.locator('tr[data-code="EF/GH?2#"]');
  await row.locator('details.extend summary').click();
  await row.locator('input[name=minutes]').fill('30');
  await submitAndWait(page, /flash=extended/, () => row.locator('details.extend button').click());
  assert.equal(await text(page, '#flash-code'), 'EF/GH?2#');
  assert.equal(await text(page, 'tr[data-code="EF/GH?2#"] .minutes-total'), '90');
  console.log('extended');
});
