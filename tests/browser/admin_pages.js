// The admin's entry pages in headless Chromium, as the operator's browser meets them. Started
// by tests/admin/frame/browser_test inside a LAN client's network namespace, against the real
// admin:
//   node admin_pages.js PASSWORD VERSION HASH
// The root leads to the login page; a wrong password shows its message; PASSWORD signs in
// with a SameSite=Strict, HttpOnly cookie; the navigation leads to About, which shows VERSION,
// the commit HASH, no device identifier and an unknown board; Log out ends the session.
'use strict';

const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { BOX, WAIT, text } = require('./admin_page');


async function signIn(page, password, landing) {
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(BOX + landing, WAIT),
                     page.click('#login-form button[type=submit]')]);
}

async function run(page, context, password, version, hash) {
  await page.goto(BOX + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('nav').count(), 0);

  await signIn(page, 'not the password', '/login?error=invalid');
  assert.equal(await text(page, '#login-error'), 'Wrong password.');

  await signIn(page, password, '/dashboard');
  // The session, and the mark that lets this browser's next sign-in go ahead of guessers.
  const cookies = await context.cookies();
  assert.deepEqual(cookies.map((c) => c.name).sort(),
                   ['taluvex_admin_device', 'taluvex_admin_session']);
  for (const cookie of cookies) {
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.path, '/');
  }
  console.log('signed in');

  await Promise.all([page.waitForURL(BOX + '/about', WAIT), page.click('nav >> text=About')]);
  assert.equal(await text(page, 'title'), 'About \u2014 Taluvex Admin');
  assert.equal(await text(page, '#about-version'), version);
  assert.match(await text(page, '#about-git'), new RegExp('^' + hash));
  // Made when the page asks, before any sale.
  assert.match(await text(page, '#about-tlx-id'), /^TLX-[0-9A-F]{6}-[0-9A-F]{6}$/);
  assert.equal(await text(page, '#about-board'), '\u2014');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'About');
  assert.match(await text(page, 'footer'), new RegExp(hash.slice(0, 7)));
  console.log('about shown');

  await Promise.all([page.waitForURL(BOX + '/login', WAIT), page.click('#logout')]);
  // Signing out ends the session; the browser stays known.
  assert.deepEqual((await context.cookies()).map((c) => c.name), ['taluvex_admin_device']);
  await page.goto(BOX + '/about');
  assert.equal(new URL(page.url()).pathname, '/login');
  console.log('signed out');
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    const [password, version, hash] = process.argv.slice(2);
    await run(page, context, password, version, hash);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
