// The voucher and rate pages in headless Chromium, as the operator's browser meets them.
// Started by tests/admin/sales/sales_browser_test inside a LAN client's network namespace, against
// the real admin:
//   node admin_sales_pages.js PASSWORD
// A custom voucher refused (its form opens again with the message), then issued; a batch
// printed on its own sheet; the sales page's average over the two paid sales alone, the batch's
// free vouchers beside them (screenshot sales.png), and its and the audit log's downloads of
// the range chosen before Show is pressed; a revoke from the list; time added with a price;
// page 2; the audit log's kinds in words; the sales sync's word that the sales go nowhere yet,
// its filters named as its states, and its and a collection's times; a rate added (its price
// column named as ₱) and switched off.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const { BOX, WAIT, text, screenshot } = require('./admin_page');


async function submitAndWait(page, url, click) {
  await Promise.all([page.waitForURL(url, WAIT), click()]);
}

async function run(context, page, password) {
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(BOX + '/login');
  await page.fill('#password', password);
  await submitAndWait(page, BOX + '/dashboard', () => page.click('#login-form button[type=submit]'));

  await page.goto(BOX + '/vouchers');
  await page.click('#custom-form summary');
  await page.fill('#custom-form input[name=minutes]', '30');
  await page.fill('#custom-form input[name=code]', 'bad');
  await submitAndWait(page, BOX + '/vouchers?error=code_invalid', () => page.click('#custom-submit'));
  assert.equal(await page.getAttribute('#custom-form', 'open'), '');
  assert.match(await text(page, '#custom-form .message'), /^Custom code must be exactly 8/);
  await page.fill('#custom-form input[name=minutes]', '30');
  await page.fill('#custom-form input[name=code]', ' promo123 ');
  await submitAndWait(page, BOX + '/vouchers?flash=custom_created&code=PROMO123',
                      () => page.click('#custom-submit'));
  assert.equal(await text(page, '#flash-code'), 'PROMO123');
  console.log('custom voucher issued');

  await page.click('#batch-form summary');
  await page.fill('#batch-form input[name=quantity]', '3');
  await page.fill('#batch-form input[name=minutes]', '60');
  const [sheet] = await Promise.all([context.waitForEvent('page', WAIT), page.click('#batch-submit')]);
  await sheet.waitForLoadState();
  assert.equal(await sheet.locator('.voucher').count(), 3);
  assert.equal(await sheet.title(), 'Print Vouchers');
  // A reload of the sheet prints the same batch again and makes no second one.
  const printed = await sheet.locator('.voucher .code').allTextContents();
  await sheet.reload();
  assert.deepEqual(await sheet.locator('.voucher .code').allTextContents(), printed);
  await sheet.close();
  console.log('batch printed');

  // The two paid sales (10 and 5 pesos) and the batch's three at no price: five vouchers
  // issued, two sold, an average of 7.5 over the two sold.
  await page.goto(BOX + '/sales');
  assert.equal(await text(page, '#sales-count'), '5');
  assert.equal(await text(page, '#sales-sold'), '2');
  assert.equal(await text(page, '#sales-pesos'), '15');
  assert.equal(await text(page, '#sales-avg'), '7.5');
  await screenshot(page, 'sales');
  console.log('sales averaged');

  // The download follows the form as it stands, Show pressed or not: all time holds the
  // vouchers made long ago, which the 30 days shown leave out.
  await page.selectOption('#sales-filter select[name=range]', 'all');
  const [download] = await Promise.all([page.waitForEvent('download', WAIT),
                                        page.click('#sales-export')]);
  assert.match(download.url(), /\/sales\/export\.csv\?range=all&source=all$/);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(csv.includes('S1000000'), csv.slice(0, 200));
  await page.goto(BOX + '/audit');
  // The kinds in words, their keys the values posted; the setup wizard's rows a kind too.
  const kinds = await page.$$eval('#audit-filter select[name=kind] option',
                                  (options) => options.map((o) => [o.value, o.textContent]));
  assert.deepEqual(kinds.map(([value]) => value), ['all', 'auth', 'rate', 'voucher', 'wizard']);
  assert.deepEqual(kinds.map(([, words]) => words.replace(/ \(\d+\)$/, '')),
                   ['every entry', 'sign-in and sign-out', 'rates', 'vouchers', 'setup wizard']);
  await page.selectOption('#audit-filter select[name=range]', 'all');
  const [audit] = await Promise.all([page.waitForEvent('download', WAIT),
                                     page.click('#audit-export')]);
  assert.match(audit.url(), /\/audit\/export\.csv\?range=all&kind=/);
  console.log('download follows the form');

  await page.goto(BOX + '/vouchers');
  await submitAndWait(page, BOX + '/vouchers?flash=revoked',
                      () => page.locator('tr[data-code="PROMO123"] form.revoke button').click());
  assert.equal(await text(page, 'tr[data-code="PROMO123"] .status'), 'revoked');
  console.log('revoked');

  const row = page.locator('tr[data-code="EXT00001"]');
  await row.locator('details.extend summary').click();
  await row.locator('input[name=minutes]').fill('30');
  await row.locator('input[name=paid_pesos]').fill('5');
  await submitAndWait(page, BOX + '/vouchers?flash=extended&code=EXT00001',
                      () => row.locator('details.extend button').click());
  assert.equal(await text(page, 'tr[data-code="EXT00001"] .minutes-total'), '90');
  console.log('extended');

  // 67 vouchers: the reload above made no second batch.
  await submitAndWait(page, /offset=50/, () => page.click('#older'));
  assert.match(await text(page, '#voucher-range'), /^51.67 of 67$/);
  console.log('page 2');

  // A time reads as the box writes it on every page: its local date and time.
  const LOCAL = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/;
  await page.goto(BOX + '/sales-sync');
  // The page says the sales go nowhere yet, and names its filter as it names the state.
  assert.match(await text(page, '#sync-nowhere'), /^This box does not send its sales anywhere yet/);
  const filters = await page.locator('#sync-filter button').allTextContents();
  assert.deepEqual(filters.map((f) => f.replace(/ \(\d+\)$/, '')), ['All', 'Waiting', 'Reported']);
  const syncTimes = await page.locator('#sync-sales td.time').allTextContents();
  assert.ok(syncTimes.length > 0);
  for (const time of syncTimes) assert.match(time, LOCAL);
  await page.goto(BOX + '/collections');
  await submitAndWait(page, BOX + '/collections?flash=collected',
                      () => page.locator('#boxes form.collect button').first().click());
  const collected = await page.locator('#history td.time').allTextContents();
  assert.equal(collected.length, 1);
  assert.match(collected[0], LOCAL);
  await screenshot(page, 'collections');
  console.log('times local');

  await page.goto(BOX + '/rates');
  await page.fill('#rate-add input[name=coins]', '20');
  await page.fill('#rate-add input[name=minutes]', '300');
  await page.fill('#rate-add input[name=validity_minutes]', '600');
  await page.fill('#rate-add input[name=name]', 'P20');
  await submitAndWait(page, BOX + '/rates?flash=added', () => page.click('#rate-add-submit'));
  // The first column holds ₱ amounts, and its header says so.
  assert.equal(await text(page, '#rates thead th:first-child'), 'Coins (\u20b1)');
  assert.equal(await text(page, 'tr[data-coins="20"] td:first-child'), '\u20b120');
  // Each input of the rate's row lies under its own column's header.
  const columns = await page.$$eval('#rates thead th', (ths) => ths.map((th) => {
    const box = th.getBoundingClientRect();
    return { name: th.textContent.trim(), left: box.left, right: box.right };
  }));
  for (const [field, header] of [['minutes', 'Minutes'], ['validity_minutes', 'Validity minutes'],
                                 ['name', 'Name']]) {
    const box = await page.locator(`tr[data-coins="20"] input[name=${field}]`).boundingBox();
    const centre = box.x + box.width / 2;
    const under = columns.find((c) => c.left <= centre && centre <= c.right);
    assert.equal(under && under.name, header, `${field} at ${centre}: ${JSON.stringify(columns)}`);
  }
  await screenshot(page, 'rates');
  // The row's inputs belong to its Save form.
  await page.fill('tr[data-coins="20"] input[name=minutes]', '320');
  await submitAndWait(page, BOX + '/rates?flash=updated',
                      () => page.locator('tr[data-coins="20"] form.edit button').click());
  assert.equal(await page.inputValue('tr[data-coins="20"] input[name=minutes]'), '320');
  await submitAndWait(page, BOX + '/rates?flash=toggled',
                      () => page.locator('tr[data-coins="20"] form.toggle button').click());
  assert.equal(await text(page, 'tr[data-coins="20"] .state'), 'inactive');
  console.log('rate added and toggled');
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const context = await browser.newContext();
    await run(context, await context.newPage(), process.argv[2]);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
