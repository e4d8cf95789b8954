// The admin's network page in headless Chromium, as the operator uses it. Started by
// tests/admin/network_browser_test inside a LAN client's network namespace, against the real
// admin:
//   node network_page.js PASSWORD
// The pool form shows its flash; a bad MAC shows its error beside the reservation form; an
// added segment gets its row; Reveal fills the router-API password that the page source lacks.
'use strict';

const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const BOX = 'http://10.0.10.1:8080';
const WAIT = { timeout: 15000 };

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

// Submits the form and waits for the page it leads to.
async function submit(page, form, path) {
  await Promise.all([page.waitForURL(BOX + path, WAIT),
                     page.click(form + ' button[type=submit]')]);
}

async function run(page, password) {
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(BOX + '/login');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(BOX + '/dashboard', WAIT),
                     page.click('#login-form button[type=submit]')]);
  await page.goto(BOX + '/network');
  assert.equal(await text(page, 'title'), 'Network \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'Network');

  await page.fill('#dhcp-pool-form input[name=pool_start]', '10.0.10.50');
  await page.fill('#dhcp-pool-form input[name=pool_end]', '10.0.10.60');
  await page.fill('#dhcp-pool-form input[name=lease_hours]', '24');
  await submit(page, '#dhcp-pool-form', '/network?flash=dhcp_pool_applied');
  assert.match(await text(page, '#network-flash'), /^DHCP pool range updated\./);
  assert.match(await text(page, '#dhcp-summary'), /^10\.0\.10\.50 – 10\.0\.10\.60: 0 of 11/);
  console.log('pool changed');

  await page.fill('#reservation-form input[name=mac]', 'not-a-mac');
  await page.fill('#reservation-form input[name=ip]', '10.0.10.20');
  await submit(page, '#reservation-form', '/network?error=res_invalid_mac');
  assert.match(await text(page, '#error-reservation'), /^Bad MAC address\./);
  assert.equal(await page.locator('#network-error').count(), 0);
  console.log('mac refused');

  await page.fill('#segment-add-form input[name=vlan_id]', '12');
  await submit(page, '#segment-add-form', '/network?flash=seg_added');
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

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    await run(page, process.argv[2]);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
