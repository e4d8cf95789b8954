// The GPIO tools when the chip cannot be opened, as the operator meets it. Started by
// tests/admin/hardware/gpio_browser_test inside a LAN client's network namespace, against the
// admin's test build with the scripted chip refusing to open:
//   node admin_finder.js PASSWORD
// A pin test shows the chip's own error line; the pulse finder never says it listens, and says
// that it could not start and why; the pin looper ends failed, with the chip's error. Neither
// tool's failure keeps its start's green notice above it.
'use strict';

const assert = require('node:assert/strict');
const { BOX, WAIT, text, submit, signIn, main } = require('./admin_page');

const CHIP_ERROR = 'fake GPIO: open failed';

async function run(page, password) {
  await signIn(page, password, '/system/gpio-tools');

  await page.selectOption('#gpio-test-value', '0');
  await page.fill('#gpio-test-duration', '1');
  await Promise.all([page.waitForURL(/\/system\/gpio-tools\?error=gpio_test_failed&detail=/, WAIT),
                     page.click('#gpio-test-run')]);
  const testError = await text(page, '#error');
  assert.match(testError, /^The pin test failed/);
  assert.ok(testError.endsWith(CHIP_ERROR), testError);
  assert.doesNotMatch(testError, /journalctl/);
  console.log('pin test failure shown');

  await submit(page, '#finder-start', '/system/gpio-tools?flash=pulse_finder_started');
  await page.waitForFunction(() => !document.getElementById('finder-error').hidden, null, WAIT);
  assert.equal(await text(page, '#finder-error'), `The pulse finder could not start: ${CHIP_ERROR}`);
  assert.equal(await text(page, '#finder-status'), 'could not start');
  // The green "drop a coin" of the start gives way to the failure.
  assert.equal(await page.locator('#flash').count(), 0);
  // Reloaded later, the page still says why the last run ended.
  await page.goto(BOX + '/system/gpio-tools');
  await page.waitForFunction(() => !document.getElementById('finder-error').hidden, null, WAIT);
  assert.doesNotMatch(await text(page, '#finder-status'), /listening/);
  console.log('finder failure shown');

  await submit(page, '#looper-start', '/system/gpio-tools?flash=looper_started');
  await page.waitForFunction(() => !document.getElementById('looper-error').hidden, null, WAIT);
  assert.equal(await text(page, '#looper-error'), `The pin looper failed: ${CHIP_ERROR}`);
  assert.equal(await text(page, '#looper-status'), 'failed');
  assert.match(await text(page, '#looper-last'), /, failed$/);
  // The green notice of the start gives way to the failure.
  assert.equal(await page.locator('#flash').count(), 0);
  console.log('looper failure shown');
}

main(run);
