// The page the time-zone change answers with, whole in the browser though the admin restarts
// right after it. Started by tests/admin/system/system_browser_test inside a LAN client's
// network namespace, against the real admin, with a systemctl that restarts the admin by
// ending it once the page's answer is in:
//   node system_timezone.js PASSWORD HANDSHAKE_DIR
// The page's stylesheet and script, if it asks for them, are held until the admin has gone:
// the page must carry what it needs.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const { join } = require('node:path');
const assert = require('node:assert/strict');
const { text, submit, signIn, screenshot, main } = require('./admin_page');

// Whether the admin's port refuses a connection (the admin has ended).
function refused() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '10.0.10.1', port: 8080 });
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

async function adminGone() {
  for (let i = 0; i < 600; i++) {
    if (await refused()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the admin did not end after the time-zone change within 60 s');
}

async function run(page, password) {
  const handshake = process.argv[3];
  await signIn(page, password, '/system');
  await page.route(/\/static\/admin\.(css|js)$/, async (route) => {
    await adminGone();
    await route.continue();
  });
  page.on('response', (response) => {
    if (response.url().includes('flash=timezone_applied')) {
      fs.writeFileSync(join(handshake, 'page-answered'), '');
    }
  });
  await page.fill('#timezone-input', 'Pacific/Chatham');
  await submit(page, '#timezone-apply', '/system?flash=timezone_applied');
  await adminGone();
  await screenshot(page, 'after-time-zone');
  assert.match(await text(page, '#flash'), /^Time zone set\./);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    'rgb(243, 245, 247)', 'the page is without its stylesheet');
  assert.equal(await page.evaluate(() => typeof window.taluvexTime), 'function',
    'the page is without its script');
  console.log('styled after the restart');
}

main(run);
