// The admin's network page in headless Chromium, as the operator uses it. Started by
// tests/admin/network/network_browser_test inside a LAN client's network namespace, against the
// real admin:
//   node network_page.js PASSWORD
// The pool form shows its flash; a bad MAC shows its error beside the reservation form; an
// added segment's row lies inside its card, its pool fields on one line after their words; radio buttons and check boxes sit beside their words; the
// router API's shipped password is called out here and on the dashboard until a password of
// the operator's is saved; Reveal fills the router-API password that the page source lacks.
// Segment 13's refused device is taken as its board, and the board then forgotten, each form
// naming the device by its address and MAC.
// A segment's card says its interface is missing for as long as it is: segment 13's until the
// next segment change brings it up, and that of segment 14, whose interface never comes up,
// below a notice that says what the box does about it.
// Screenshots: network-shipped-password.png, dashboard-shipped-password.png, network.png,
// network-board-refused.png, network-iface-missing.png.
'use strict';

const assert = require('node:assert/strict');
const { BOX, WAIT, text, submit, signIn, screenshot, main } = require('./admin_page');


// Submits the form and waits for the page it leads to.
async function submitForm(page, form, path) {
  await submit(page, form + ' button[type=submit]', path);
}

// The choice's box and the words after it in its label: where each lies on the page.
async function choiceAndWords(page, selector) {
  return page.$eval(selector, (input) => {
    const words = document.createRange();
    words.setStartAfter(input);
    words.setEnd(input.parentElement, input.parentElement.childNodes.length);
    const box = input.getBoundingClientRect();
    const first = words.getClientRects()[0];
    return { box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
             words: { left: first.left, top: first.top, bottom: first.bottom } };
  });
}

// On one line (their heights overlap) and close together: the words start within 12 px of
// the box's right edge.
async function assertBesideItsWords(page, selector) {
  const { box, words } = await choiceAndWords(page, selector);
  const where = selector + ': box ' + JSON.stringify(box) + ', words ' + JSON.stringify(words);
  assert.ok(words.top < box.bottom && box.top < words.bottom, 'not on one line: ' + where);
  assert.ok(words.left >= box.right && words.left - box.right <= 12, 'apart: ' + where);
}

// Everything the segment shows lies inside its card, measured from the layout; its pool's two
// fields sit on one line after their words, and its voucher button says what it does.
async function assertSegmentInsideItsCard(page, segment) {
  const { card, outside } = await page.$eval('#segments', (section, selector) => {
    const edges = section.getBoundingClientRect();
    const row = section.querySelector(selector);
    const out = [];
    for (const el of [row, ...row.querySelectorAll('*')]) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < edges.left || r.right > edges.right) {
        out.push(el.tagName + ' "' + el.textContent.trim().slice(0, 20) + '" ' +
                 Math.round(r.left) + '..' + Math.round(r.right));
      }
    }
    return { card: Math.round(edges.left) + '..' + Math.round(edges.right), outside: out };
  }, segment);
  assert.deepEqual(outside, [], 'outside the card ' + card);

  const start = await page.locator(segment + ' input[name=pool_start_octet]').boundingBox();
  const end = await page.locator(segment + ' input[name=pool_end_octet]').boundingBox();
  assert.ok(Math.abs(start.y - end.y) < 4 && end.x > start.x,
            'pool fields apart: ' + JSON.stringify({ start, end }));
  assert.deepEqual(await page.locator(segment + ' form.segment-pool span').allTextContents(),
                   ['Addresses handed out: 10.0.12.', 'to 10.0.12.']);
  assert.match(await text(page, segment + ' .segment-vouchers'),
               /work on this segment only\.\s+Let new vouchers work on every segment$/);
}

async function run(page, password) {
  await signIn(page, password, '/network');
  assert.equal(await text(page, 'title'), 'Network \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'Network');
  // Segment 13 is stored, and nothing has brought its interface up yet.
  assert.match(await text(page, '#segment-iface-13'), /^Its port eth0\.13 is missing: nobody/);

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
  await assertSegmentInsideItsCard(page, '#segment-12');
  assert.equal(await text(page, '#segment-12 .segment-vlan'), 'VLAN 12');
  // The box's per-client cap, 5000 kbps, inherited: the row reads 5 with its unit, mbps, and
  // saving the row untouched keeps every cap inherited.
  const down = '#segment-12 input[name=per_client_down_value]';
  assert.equal(await page.getAttribute(down, 'placeholder'), '5');
  assert.equal(await page.inputValue(down), '');
  assert.equal(await page.inputValue('#segment-12 select[name=per_client_down_unit]'), 'mbps');
  await submit(page, '#segment-12 form.caps button[type=submit]', '/network?flash=seg_bw_reset');
  assert.equal(await page.getAttribute(down, 'placeholder'), '5');
  assert.equal(await page.inputValue(down), '');
  console.log('segment added');

  // The rebuilds of those changes brought segment 13's interface up with segment 12's.
  assert.equal(await page.locator('#segment-iface-12').count(), 0);
  assert.equal(await page.locator('#segment-iface-13').count(), 0);
  await page.fill('#segment-add-form input[name=vlan_id]', '14');
  await submit(page, '#segment-add-form button[type=submit]',
               '/network?flash=seg_added_iface_down&detail=Error%3A+no+VLAN+device+could+be+made');
  const notice = await text(page, '#network-flash');
  assert.match(notice, /^Segment saved, but its VLAN interface did not come up/);
  assert.match(notice, /tries again whenever taluvex-portal starts/);
  assert.doesNotMatch(notice, /switch|automatically/);
  assert.ok(notice.endsWith('Error: no VLAN device could be made'), notice);
  assert.match(await text(page, '#segment-iface-14'), /^Its port eth0\.14 is missing/);
  await screenshot(page, 'network-iface-missing');
  // Still missing at the next look, the notice gone.
  await page.goto(BOX + '/network');
  assert.equal(await page.locator('#network-flash').count(), 0);
  assert.match(await text(page, '#segment-iface-14'), /^Its port eth0\.14 is missing/);
  console.log('missing interface shown');

  // Segment 13's board and a device refused as its board (before a new router-API password,
  // which empties the refused lists): the operator takes that device, then forgets it. Each
  // form names the device the page shows, by its address and MAC.
  const board = '#segment-13 .segment-board';
  assert.match(
      await text(page, board), /^Its board is at 10\.0\.13\.253 \(02:00:00:00:0b:01\), last seen /);
  assert.match(
      await text(page, '#board-refused-13 .segment-board-refused-device'),
      /^10\.0\.13\.252 \(02:00:00:00:0b:03\), last tried /);
  const take = '#segment-13 form.segment-board-take';
  assert.equal(await page.inputValue(take + ' input[name=refused_ip]'), '10.0.13.252');
  assert.equal(await page.inputValue(take + ' input[name=refused_mac]'), '02:00:00:00:0b:03');
  await screenshot(page, 'network-board-refused');
  await submit(page, take + ' button[type=submit]', '/network?flash=seg_board_taken');
  assert.match(await text(page, '#network-flash'), /^That device is now this segment's board/);
  assert.match(await text(page, board), /^Its board is at 10\.0\.13\.252 \(02:00:00:00:0b:03\)/);
  assert.equal(await page.locator('#board-refused-13').count(), 0);
  const forget = '#segment-13 form.segment-board-forget';
  assert.equal(await page.inputValue(forget + ' input[name=board_ip]'), '10.0.13.252');
  assert.equal(await page.inputValue(forget + ' input[name=board_mac]'), '02:00:00:00:0b:03');
  await submit(page, forget + ' button[type=submit]', '/network?flash=seg_board_forgotten');
  assert.match(
      await text(page, '#network-flash'), /No device is taken as its board until you take one/);
  assert.match(await text(page, board), /^Its board was forgotten \(/);
  console.log('board taken and forgotten');

  for (const choice of ['#dns input[value=google]', '#dns input[value=custom]',
                        '#walled-garden input[name=walled_garden_enabled]']) {
    await assertBesideItsWords(page, choice);
  }
  console.log('choices beside their words');

  assert.match(await text(page, '#rosapi-pass-shipped'), /ships with/);
  await screenshot(page, 'network-shipped-password');
  await page.goto(BOX + '/dashboard');
  assert.match(await text(page, '#rosapi-pass-shipped'), /ships with/);
  await screenshot(page, 'dashboard-shipped-password');
  await page.goto(BOX + '/network');
  await page.fill('#rosapi-pass', 's3cret-pass');
  await submit(page, '#router-api button[type=submit]', '/network?flash=api_creds_saved');
  assert.equal(await page.locator('#rosapi-pass-shipped').count(), 0);
  await screenshot(page, 'network');
  await page.goto(BOX + '/dashboard');
  assert.equal(await page.locator('#rosapi-pass-shipped').count(), 0);
  await page.goto(BOX + '/network');
  console.log('shipped password called out until changed');

  assert.equal(await page.inputValue('#rosapi-pass'), '');
  await page.click('#rosapi-reveal');
  await page.waitForFunction(() => document.getElementById('rosapi-pass').value !== '', null, WAIT);
  assert.equal(await page.inputValue('#rosapi-pass'), 's3cret-pass');
  assert.equal(await page.getAttribute('#rosapi-pass', 'type'), 'text');
  assert.equal((await page.content()).includes('s3cret-pass'), false);
  console.log('password revealed');
}

main(run);
