// The dashboard, traffic and ESP Vouchers pages in headless Chromium, as the operator's
// browser meets them. Started by tests/admin/dashboard/dash_browser_test inside a LAN client's
// network namespace, against the real admin:
//   node admin_dash_pages.js PASSWORD BOX_NETNS
// (BOX_NETNS: the box's network namespace as a path, where the script takes the ruleset away.)
// The dashboard's cards fill from its polls: the CPU figures named (all cores, then each),
// the traffic chart drawn across its width with times below and rates beside it, the review's
// columns apart (screenshot dashboard.png); the traffic table lists the client that browses
// as not metered and the active grant's device by its MAC; Disconnect on the ESP Vouchers page
// brings its message and the new status. The firewall warning stays hidden while the ruleset
// is loaded and shows once its table is gone.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { BOX, WAIT, text, signIn, screenshot, main } = require('./admin_page');

// The narrowest space between the words of neighbouring cells, over every row of the tables.
async function narrowestColumnGap(page, tables) {
  return page.$$eval(tables, (all) => {
    const words = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return range.getBoundingClientRect();
    };
    let narrowest = Infinity;
    for (const table of all) {
      for (const row of table.rows) {
        for (let i = 1; i < row.cells.length; i++) {
          narrowest = Math.min(narrowest, words(row.cells[i]).left - words(row.cells[i - 1]).right);
        }
      }
    }
    return narrowest;
  });
}


async function run(page, password) {
  await signIn(page, password, '/dashboard');

  // Filled by the first polls: the status poll's client count, the WAN poll's cap.
  await page.waitForFunction(
      () => /^[0-9]+$/.test(document.getElementById('connected-clients').textContent.trim()),
      null, WAIT);
  await page.waitForFunction(
      () => document.getElementById('wan-down-cap').textContent.trim() === '50000', null, WAIT);
  assert.match(await text(page, '#clock-time'), /[0-9]/);
  assert.equal(await page.locator('#firewall-missing').isVisible(), false);
  console.log('dashboard filled');

  assert.match(await text(page, '#health dd:has(#cpu-used)'), /^All cores [0-9]+%/);
  const cores = await page.locator('#cpu-cores .core').allTextContents();
  assert.ok(cores.length > 0);
  cores.forEach((core, i) => assert.match(core.trim(), new RegExp('^Core ' + (i + 1) + ' [0-9]+%$')));

  // Both series across the plot (the five minutes are the whole time axis), the download's
  // highest minute in the upper half of its height.
  await page.waitForFunction(
      () => document.querySelectorAll('#history-chart :is(polyline, circle)').length === 2, null, WAIT);
  const chart = await page.locator('#history-chart').boundingBox();
  for (const series of await page.locator('#history-chart :is(polyline, circle)').all()) {
    const drawn = await series.boundingBox();
    assert.ok(drawn.width > chart.width * 0.75, 'a series spans ' + drawn.width + ' of ' + chart.width);
  }
  const download = await page.locator('#history-chart :is(polyline, circle)').first().boundingBox();
  assert.ok(download.height > chart.height * 0.3, 'the download spans ' + download.height);
  const times = await page.locator('#history-chart .axis-time').allTextContents();
  assert.equal(times.length, 3);
  times.forEach((t) => assert.match(t, /[0-9]{1,2}:[0-9]{2}/));
  const rates = await page.locator('#history-chart .axis-rate').allTextContents();
  assert.deepEqual(rates, ['0 kbit/s', '500 kbit/s', '1 Mbit/s']);

  await page.waitForFunction(
      () => document.querySelector('#stats-revenue tbody').rows.length > 0, null, WAIT);
  const gap = await narrowestColumnGap(page, '#review table');
  assert.ok(gap >= 12, 'review columns ' + gap + ' px apart');
  await screenshot(page, 'dashboard');
  console.log('figures labelled');

  await page.goto(BOX + '/traffic');
  await page.waitForFunction(
      () => document.getElementById('traffic-rows').textContent.includes('not metered'), null, WAIT);
  assert.match(await text(page, '#traffic-rows'), /10\.0\.10\.50/);
  // The active grant's device is on no LAN here: listed by its MAC, and the one active customer;
  // the browsing client holds nothing and is not counted.
  assert.match(await text(page, '#traffic-rows'), /esp-13/);
  assert.equal(await text(page, '#traffic-active'), '1');
  assert.equal(await text(page, '#traffic-active-noun'), 'customer');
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

  // The table gone (last: the steps above need it), the next status poll shows the warning.
  await page.goto(BOX + '/dashboard');
  await page.waitForFunction(
      () => /^[0-9]+$/.test(document.getElementById('connected-clients').textContent.trim()),
      null, WAIT);
  assert.equal(await page.locator('#firewall-missing').isVisible(), false);
  execFileSync('nsenter', ['--net=' + process.argv[3], 'nft', 'flush', 'ruleset']);
  await page.locator('#firewall-missing').waitFor({ state: 'visible', ...WAIT });
  console.log('firewall warning shown');
}

main(run);
