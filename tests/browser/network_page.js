// The admin's network page in headless Chromium, as the operator uses it. Started by
// tests/admin/network_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node network_page.js PASSWORD
// The pool form shows its flash; a bad MAC shows its error beside the reservation form; an
// added segment gets its row; Reveal fills the router-API password that the page source lacks.
'use strict';

const assert = require('node:assert/strict');
const { WAIT, text, submit, signIn, main } = require('./admin_page');


// Submits the form and waits for the page it leads to.
async function submitForm(page, form, path) {
  await submit(page, form + ' button[type=submit]', path);
}

async function run(page, password) {
  await signIn(page, password, '/network');
  assert.equal(await text(page, 'title'), 'Network \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'Network');

  await page.fill('#dhcp-pool-form input[name=pool_start]', '10.0.10.50');
  await page.fill('#dhcp-pool-form input[name=pool_end]', '10.0.10.60');
  await page.fill('#dhcp-pool-form input[name=lease_hours]', '24');
  await submitForm(page, '#dhcp-pool-form', '/network?flash=dhcp_pool_applied');
  assert.match(await text(page, '#network-flash'), /^DHCP pool range updated\./);
  assert.match(await text(page, '#dhcp-summary'), /^10\.0\.10\.50 – 10\.0\.10\.60: 0 of 11/);
  console.log('pool changed');

  await page.fill('#reservation-form input[name=mac]', 'not-a-mac');
  await page.fill('#reservation-form input[name=ip]', '10.0.10.20');
  await submitForm(page, '#reservation-form', '/network?error=res_invalid_mac');
  assert.match(await text(page, '#error-reservation'), /^Bad MAC address\./);
  assert.equal(await page.locator('#network-error').count(), 0);
  console.log('mac refused');

  await page.fill('#segment-add-form input[name=vlan_id]', '12');
  await submitForm(page, '#segment-add-form', '/network?flash=seg_added');
  assert.equal(await text(page, '#segment-12 td'), '12');
  console.log('segment added');

  assert.equal(await page.inputValue('#rosapi-pass'), '');
  await page.click('#rosapi-reveal');
  await page.waitForFunction(() => document.getElementById('rosapi-pass').value !== '', null, WAIT);
  assert.equal(await page.inputValue('#rosapi-pass'), 's3cret-pass');
  assert.equal(await page.getAttribute('#rosapi-pass', 'type'), 'text');
  assert.equal((await page.content()).includes('s3cret-pass'), false);
  console.log('password revealed');
}

main(run);
