// What the admin's page scripts share: the box's address, the wait for a page, reading a
// text, clicking through to the next page, a screenshot kept for the test, and one headless
// Chromium around a run.
'use strict';

const fs = require('node:fs');
const { join } = require('node:path');
const { chromium } = require('playwright-core');

const BOX = 'http://10.0.10.1:8080';
const WAIT = { timeout: 20000 };

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

// Clicks what the selector names and waits for the page it leads to.
async function submit(page, selector, path) {
  await Promise.all([page.waitForURL(BOX + path, WAIT), page.click(selector)]);
}

// Signs in (confirm dialogs accepted from then on) and opens the page at path.
async function signIn(page, password, path) {
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(BOX + '/login');
  await page.fill('#password', password);
  await submit(page, '#login-form button[type=submit]', '/dashboard');
  await page.goto(BOX + path);
}

// Keeps the whole page as a picture, NAME.png in the folder the test names in
// TALUVEX_ARTEFACTS (none without it).
async function screenshot(page, name) {
  const dir = process.env.TALUVEX_ARTEFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name + '.png'), fullPage: true });
}

// Runs run(page, password) on a fresh page, the password from the command line; exits 1 on
// any failure.
function main(run) {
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
}

module.exports = { BOX, WAIT, text, submit, signIn, screenshot, main };
