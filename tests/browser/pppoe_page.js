// The admin's PPPoE page in headless Chromium, as the operator uses it. Started by
// tests/admin/pppoe/pppoe_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node pppoe_page.js PASSWORD
// The switch turns the server on; a bad password opens the add form again with its message; a
// good one adds the account; the edit form's password field stays empty; suspend and delete
// work from the list.
'use strict';

const assert = require('node:assert/strict');
const { text, submit, signIn, main } = require('./admin_page');

const ACCOUNT_PASSWORD = 'Good-Pass-1';

async function add(page, username, password, path) {
  if ((await page.getAttribute('#add-account', 'open')) === null) {
    await page.click('#add-account summary');
  }
  await page.fill('#add-username', username);
  await page.fill('#add-password', password);
  await submit(page, '#add-account-submit', path);
}

async function run(page, password) {
  await signIn(page, password, '/pppoe');
  assert.equal(await text(page, 'title'), 'PPPoE \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'PPPoE');

  await page.check('#pppoe-enabled');
  await submit(page, '#pppoe-save', '/pppoe?flash=enabled');
  assert.equal(await text(page, '#pppoe-flash'), 'PPPoE subscriber server enabled.');
  assert.equal(await page.isChecked('#pppoe-enabled'), true);
  console.log('enabled');

  await add(page, 'alice', 'bad pass', '/pppoe?error=password_invalid&src=add');
  assert.notEqual(await page.getAttribute('#add-account', 'open'), null);
  assert.match(await text(page, '#add-error'), /^Password must be 1–64 chars/);
  assert.equal(await page.locator('#pppoe-error').count(), 0);
  await add(page, 'alice', ACCOUNT_PASSWORD, '/pppoe?flash=account_added');
  assert.equal(await text(page, '#accounts .username'), 'alice');
  console.log('account added');

  assert.equal(await page.inputValue('#accounts .edit-password'), '');
  assert.equal((await page.content()).includes(ACCOUNT_PASSWORD), false);
  console.log('password absent');

  await submit(page, '#accounts button.toggle', '/pppoe?flash=account_suspended');
  assert.equal(await text(page, '#accounts .status'), 'suspended');
  assert.equal(await text(page, '#accounts button.toggle'), 'Re-activate');
  await submit(page, '#accounts button.delete', '/pppoe?flash=account_deleted');
  assert.equal(await page.locator('#accounts .username').count(), 0);
  console.log('account suspended and deleted');
}

main(run);
