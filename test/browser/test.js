// Loads the result pages from a running listener in headless Chromium.
// Usage: node test.js <base URL> <screenshot dir>
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [base, shots] = process.argv.slice(2);

// Opens url in a window opened by script (as the VPN client's browser tab
// effectively is), so that the page is allowed to close itself.
async function open(browser, locale, url) {
  const context = await browser.newContext({ locale, viewport: { width: 900, height: 700 } });
  const violations = [];
  context.on('page', (pg) => pg.on('console', (msg) => {
    if (/Content.Security.Policy/i.test(msg.text())) violations.push(msg.text());
  }));
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  await context.clock.install();
  const opener = await context.newPage();
  await opener.goto(base + 'ready');
  const [page] = await Promise.all([context.waitForEvent('page'), opener.evaluate((u) => { window.open(u); }, url)]);
  await page.waitForLoadState('networkidle');
  const response = await fetch(url);
  return { context, page, response, violations };
}

async function noViolations(p) {
  const seen = await p.page.evaluate(() => window.__csp);
  assert.deepEqual(seen, [], 'securitypolicyviolation events');
  assert.deepEqual(p.violations, [], 'console CSP messages');
}

const borderColor = (page) => page.$eval('#message', (el) => getComputedStyle(el).borderTopColor);

// The error ID stays inside the page's box: wrapped, not cut or overflowing;
// also where overflow-wrap: anywhere is unknown (Safari before 15.4), which
// the second measurement plays by turning it off.
async function errorIDFits(page, label) {
  await errorIDFitsOnce(page, label);
  await page.$eval('#errorID code', (el) => { el.style.overflowWrap = 'normal'; });
  await errorIDFitsOnce(page, `${label}, without overflow-wrap: anywhere`);
  await page.$eval('#errorID code', (el) => { el.style.overflowWrap = ''; });
}

async function errorIDFitsOnce(page, label) {
  const box = await page.$eval('#errorID code', (el) => {
    const main = document.querySelector('main').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, mainLeft: main.left, mainRight: main.right,
      scroll: el.scrollWidth, client: el.clientWidth, text: el.textContent };
  });
  assert.equal(box.text.length, 64, label);
  assert.ok(box.left >= box.mainLeft && box.right <= box.mainRight, `${label}: error ID outside the box ${JSON.stringify(box)}`);
  assert.ok(box.scroll <= box.client + 1, `${label}: error ID overflows its own box ${JSON.stringify(box)}`);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // Success page, English: green message, closes itself after 10 s.
    let p = await open(browser, 'en-US', base + 'oauth2/start');
    assert.equal(p.response.status, 200);
    assert.equal(await p.page.textContent('#title'), 'Access granted');
    assert.equal(await p.page.$('#errorID'), null);
    assert.equal(await p.page.getAttribute('html', 'lang'), 'en');
    const green = await borderColor(p.page);
    await p.page.screenshot({ path: path.join(shots, 'success-en.png') });
    await noViolations(p);
    let closed = false;
    p.page.on('close', () => { closed = true; });
    assert.equal(closed, false, 'closed at once');
    await p.context.clock.runFor(10500);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(closed, true, 'success page did not close itself');
    await p.context.close();

    // Error page, German: translated, red message, stays open.
    p = await open(browser, 'de-DE', base + 'oauth2/callback');
    assert.equal(p.response.status, 403);
    await p.page.waitForFunction(() => document.getElementById('title').textContent === 'Zugriff verweigert');
    assert.equal(await p.page.textContent('#message'), 'Bitte wenden Sie sich an Ihren Administrator.');
    assert.match(await p.page.textContent('#errorID'), /Fehler-ID: d41d8cd98f00b204e9800998/);
    assert.equal(await p.page.getAttribute('html', 'lang'), 'de', '<html lang> follows the translation');
    const red = await borderColor(p.page);
    assert.notEqual(red, green, 'error message framed like a success');
    await errorIDFits(p.page, 'desktop');
    await p.page.screenshot({ path: path.join(shots, 'error-de.png') });
    await p.page.setViewportSize({ width: 360, height: 740 });
    await errorIDFits(p.page, 'phone');
    await p.page.screenshot({ path: path.join(shots, 'error-de-phone.png') });
    await noViolations(p);
    await p.context.clock.runFor(20000);
    assert.equal(p.page.isClosed(), false, 'error page closed itself');
    await p.context.close();

    // Unsupported language: stays English.
    p = await open(browser, 'xx', base + 'oauth2/callback');
    assert.equal(await p.page.textContent('#title'), 'Access denied');
    await p.context.close();

    // Profile selector on a narrow screen: one button per profile, posting works.
    p = await open(browser, 'en-US', base + 'oauth2/start?profiles=1');
    await p.page.setViewportSize({ width: 390, height: 800 });
    const values = await p.page.$$eval('button[name=profile]', (bs) => bs.map((b) => b.value));
    assert.deepEqual(values, ['full-tunnel', 'split-tunnel', 'admin']);
    // Each button shows the profile's title and description, not its file name.
    const shown = await p.page.$$eval('button[name=profile]', (bs) => bs.map((b) => b.innerText.split('\n')));
    assert.deepEqual(shown[0], ['Full tunnel', 'All traffic goes through the VPN.']);
    assert.equal(shown[1][0], 'Office networks only');
    assert.deepEqual(shown[2], ['admin']);
    assert.equal(await p.page.getAttribute('input[name=token]', 'value'), 'opaque-token');
    await p.page.screenshot({ path: path.join(shots, 'profiles-narrow.png') });
    await noViolations(p);
    // The user is choosing: the page stays open however long that takes.
    await p.context.clock.runFor(20000);
    assert.equal(p.page.isClosed(), false, 'profile page closed itself');
    await Promise.all([p.page.waitForNavigation(), p.page.click('button[value=split-tunnel]')]);
    assert.equal(await p.page.textContent('#message'), 'split-tunnel');
    await p.context.close();

    // Arabic: translated, and laid out right to left (the message's thick
    // edge on the right, the start side); the error ID still fits.
    p = await open(browser, 'ar-EG', base + 'oauth2/callback');
    await p.page.waitForFunction(() => document.getElementById('title').textContent === 'تم رفض الوصول');
    assert.equal(await p.page.getAttribute('html', 'lang'), 'ar');
    assert.equal(await p.page.getAttribute('html', 'dir'), 'rtl');
    const edges = await p.page.$eval('#message', (el) => {
      const s = getComputedStyle(el);
      return { direction: s.direction, right: parseFloat(s.borderRightWidth), left: parseFloat(s.borderLeftWidth) };
    });
    assert.equal(edges.direction, 'rtl');
    assert.ok(edges.right > edges.left, `start edge not on the right: ${JSON.stringify(edges)}`);
    await errorIDFits(p.page, 'arabic');
    await p.page.screenshot({ path: path.join(shots, 'error-ar.png') });
    await noViolations(p);
    await p.context.close();
    p = await open(browser, 'ar', base + 'oauth2/start?profiles=1');
    await p.page.setViewportSize({ width: 390, height: 800 });
    await p.page.waitForFunction(() => document.documentElement.dir === 'rtl');
    assert.equal(await p.page.textContent('#title'), 'اختر ملف التعريف');
    await p.page.screenshot({ path: path.join(shots, 'profiles-ar-narrow.png') });
    await p.context.close();

    // Dark scheme renders too (for people looking at the screenshots).
    const dark = await browser.newContext({ colorScheme: 'dark', locale: 'ja-JP' });
    const page = await dark.newPage();
    await page.goto(base + 'oauth2/callback');
    await page.waitForFunction(() => document.getElementById('title').textContent !== 'Access denied');
    await page.screenshot({ path: path.join(shots, 'error-ja-dark.png') });
    await dark.close();
  } finally {
    await browser.close();
  }
  console.log('browser pages: ok');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
