// The admin's Customization page in headless Chromium, as the operator uses it. Started by
// tests/admin/customization/customization_browser_test inside a LAN client's network namespace,
// against the real admin:
//   node customization_page.js PASSWORD
// A colour typed in shows in the preview before anything is saved, with no script in it, in
// the portal's stylesheet (screenshot customization-preview.png), with the coin button and its
// label; one bad colour saves nothing; caps of 5 mbps are saved; a PNG named logo.jpg is
// staged, shown in the preview, and put live.
'use strict';

const assert = require('node:assert/strict');
const { WAIT, text, submit, signIn, screenshot, main } = require('./admin_page');

const ONE_PIXEL_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64');

// Waits until the preview frame's document passes the check.
async function previewShows(page, check, arg) {
  await page.waitForFunction(([source, value]) => {
    const doc = document.getElementById('preview').contentDocument;
    // eslint-disable-next-line no-new-func
    return doc && doc.readyState === 'complete' && new Function('doc', 'value', source)(doc, value);
  }, [check, arg], WAIT);
}

async function run(page, password) {
  await signIn(page, password, '/customization');
  assert.equal(await text(page, 'title'), 'Customization \u2014 Taluvex Admin');
  assert.equal(await text(page, 'nav [aria-current=page]'), 'Customization');

  await page.fill('#portal_theme_color', '#ff0000');
  await page.fill('#portal_business_name', 'Corner Shop');
  await previewShows(page, `return (doc.documentElement.getAttribute('style') || '')
    .includes('--theme: ' + value) && doc.querySelector('h1').textContent === 'Corner Shop';`,
  '#ff0000');
  const scripts = await page.evaluate(() =>
    document.getElementById('preview').contentDocument.querySelectorAll('script').length);
  assert.equal(scripts, 0);
  console.log('preview follows the form');

  // The preview wears the portal's stylesheet: the page, its text and the card take the
  // colours typed in.
  await page.fill('#portal_bg_color', '#ffffff');
  await page.fill('#portal_card_color', '#102030');
  await page.fill('#portal_text_color', '#203040');
  await previewShows(page, `const style = (node) => doc.defaultView.getComputedStyle(node);
    return style(doc.documentElement).backgroundColor === 'rgb(255, 255, 255)'
      && style(doc.body).color === 'rgb(32, 48, 64)'
      && style(doc.querySelector('.card')).backgroundColor === 'rgb(16, 32, 48)';`, null);
  await screenshot(page, 'customization-preview');
  console.log('preview styled');

  // The button a customer pays with shows the label typed in: the box's own slot on a vendo,
  // the sub-vendo's board on a server.
  await page.fill('#portal_insert_coin_label', 'Drop a coin');
  await previewShows(page, `const shown = [...doc.querySelectorAll('#insert-coin, #board-start')]
      .filter((button) => button.checkVisibility());
    return shown.length === 1 && shown[0].textContent === value;`, 'Drop a coin');
  console.log('preview shows the coin button');

  await page.fill('#portal_card_color', 'nope');
  await submit(page, '#portal-save', '/customization?error=invalid_setting');
  assert.equal(await text(page, '#error'),
    'One or more settings failed validation \u2014 none were saved.');
  assert.equal(await page.inputValue('#portal_theme_color'), '#38bdf8');
  console.log('bad colour saved nothing');

  await page.fill('#bw-pcd', '5');
  await page.selectOption('#bw-pcd-unit', 'mbps');
  await submit(page, '#bandwidth-save', '/customization?flash=settings_saved');
  assert.equal(await text(page, '#flash'), 'Portal settings saved.');
  assert.equal(await page.inputValue('#bw-pcd'), '5');
  assert.equal(await page.inputValue('#bw-pcd-unit'), 'mbps');
  console.log('caps saved');

  await page.setInputFiles('#banner-file',
    { name: 'logo.jpg', mimeType: 'image/jpeg', buffer: ONE_PIXEL_PNG });
  await submit(page, '#banner-upload', '/customization?flash=banner_uploaded');
  assert.match(await text(page, '#flash'), /^Banner uploaded\./);
  assert.match(await text(page, '#banner-state'), /staged and not live yet/);
  await previewShows(page, `const img = doc.querySelector('img.banner');
    return img !== null && img.getAttribute('src') === value && img.complete &&
      img.naturalWidth === 1;`, '/customization/banner/staging');
  console.log('banner staged');

  await submit(page, '#banner-confirm', '/customization?flash=banner_applied');
  assert.equal(await text(page, '#flash'), 'Banner is now live on the captive portal.');
  assert.equal(await page.locator('#banner-staged').count(), 0);
  await page.waitForFunction(() => {
    const img = document.getElementById('banner-active');
    return img && img.complete && img.naturalWidth === 1;
  }, null, WAIT);
  console.log('banner live');
}

main(run);
