// The GPIO tools page and the abuse page in headless Chromium, as the operator's browser meets
// them. Started by tests/admin/hardware/gpio_browser_test inside a LAN client's network namespace,
// against the admin's test build (scripted GPIO):
//   node admin_tools.js PASSWORD
// A looper started from its button shows its line and phase, then stops, and the page asks
// for the tools' state no more; a pin test with value 2 shows its error; a bad identifier on
// the abuse page shows its error; a manual lock is listed, and its Unlock button takes it off
// the list.
'use strict';

const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { BOX, WAIT, text, submit } = require('./admin_page');


// In the page, from its start: how many requests for the tools' state it made, and in order
// each state it showed of the looper and of the finder.
function followPolls() {
  window.stateRequests = 0;
  window.shown = [];
  const fetchOf = window.fetch.bind(window);
  window.fetch = (path, ...rest) => {
    if (String(path).endsWith('-state')) window.stateRequests += 1;
    return fetchOf(path, ...rest);
  };
  document.addEventListener('DOMContentLoaded', () => {
    for (const tool of ['looper', 'finder']) {
      const node = document.getElementById(`${tool}-status`);
      new MutationObserver(() => window.shown.push(`${tool}: ${node.textContent}`))
        .observe(node, { childList: true });
    }
  });
}

async function tools(page) {
  // The page's timers on a clock the test can run forward.
  await page.clock.install();
  await page.addInitScript(followPolls);
  await page.goto(BOX + '/system/gpio-tools');
  assert.equal(await text(page, 'title'), 'GPIO Hardware Tools \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'System');

  await submit(page, '#looper-start', '/system/gpio-tools?flash=looper_started');
  assert.match(await text(page, '#flash'), /^Pin looper started\./);
  await page.waitForFunction(() => document.getElementById('looper-phase').textContent
    .startsWith('HIGH'), null, WAIT);
  // The looper goes on to the next line every few seconds: on a loaded machine the first
  // poll can already show a later one than the first. Whichever it is, it is named as the pin
  // test names its lines on this computer.
  const lineNames = await page.$$eval('#gpio-test-line option', (options) =>
    options.map((option) => option.textContent));
  assert.ok(lineNames.includes(await page.textContent('#looper-line')),
    `${await page.textContent('#looper-line')} is not one of ${lineNames.join(' | ')}`);
  assert.equal(await text(page, '#looper-status'), 'running');
  // Its start's notice stays for as long as it runs.
  assert.match(await text(page, '#flash'), /^Pin looper started\./);
  console.log('looper running');

  await submit(page, '#looper-stop', '/system/gpio-tools?flash=looper_stopping');
  // The answers that show both tools ended: the looper idle, then the finder after it.
  await page.waitForFunction(() => {
    const idle = window.shown.lastIndexOf('looper: idle');
    return idle >= 0 && window.shown.slice(idle).some((s) => s.startsWith('finder: '));
  }, null, WAIT);
  assert.match(await text(page, '#looper-last'), /stopped early$/);
  // With nothing running the page asks no more, however long it stays open.
  const asked = await page.evaluate(() => window.stateRequests);
  await page.clock.runFor(10 * 1000);
  assert.equal(await page.evaluate(() => window.stateRequests), asked,
    'the page asked for the state of tools that had ended');
  console.log('looper stopped');

  // The form offers 0 and 1 only: a value of 2 is what a hand-made post would send.
  await page.evaluate(() => {
    const option = document.createElement('option');
    option.value = '2';
    option.textContent = '2';
    document.getElementById('gpio-test-value').append(option);
  });
  await page.selectOption('#gpio-test-value', '2');
  await submit(page, '#gpio-test-run', '/system/gpio-tools?error=gpio_test_invalid_value');
  assert.equal(await text(page, '#error'), 'Drive value must be 0 (LOW) or 1 (HIGH).');
  console.log('pin test refused');
}

async function abuse(page) {
  await page.goto(BOX + '/abuse');
  assert.equal(await text(page, 'title'), 'Abuse \u2014 Taluvex Admin');
  await page.fill('#manual-lock-identifier', 'aa-bb-cc-dd-ee-01');
  await submit(page, '#manual-lock', '/abuse?error=bad_identifier');
  assert.equal(await text(page, '#error'),
    'Identifier must be a MAC (aa:bb:cc:dd:ee:ff) or IPv4 (10.0.10.x).');

  await page.fill('#manual-lock-identifier', ' AA:BB:CC:DD:EE:01 ');
  await page.fill('#manual-lock-minutes', '30');
  await submit(page, '#manual-lock', '/abuse?flash=manual_lock');
  assert.equal(await text(page, '#flash'), 'Manual lock applied.');
  assert.equal(await text(page, '#locked tbody td.device'), 'MAC aa:bb:cc:dd:ee:01');
  console.log('locked');

  await submit(page, '#locked button.unlock', '/abuse?flash=unlocked');
  assert.equal(await text(page, '#flash'), 'Customer unlocked.');
  assert.equal(await text(page, '#locked tbody'), 'No device is locked.');
  assert.match(await text(page, '#log tbody'), /unlocked/);
  console.log('unlocked');
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(BOX + '/login');
    await page.fill('#password', process.argv[2]);
    await Promise.all([page.waitForURL(BOX + '/dashboard', WAIT),
                       page.click('#login-form button[type=submit]')]);
    await tools(page);
    await abuse(page);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
