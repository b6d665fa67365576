// Signs in through the browser as a VPN user would: opens the login URL that
// the VPN client received, fills the provider's sign-in form and waits for
// the daemon's result page.
//
// Usage: node browser.js <login URL> <username> <password> <screenshot.png> [profile]
// Prints "callback_status=", "title=", "error_id=" and "url=" lines; on a
// failure names the step that did not happen on standard error, exit 1.
// With a profile, the callback must show the profile page: its buttons are
// printed as "profiles=" (comma-separated) and shot beside the screenshot
// ("-select.png"), the profile's button is clicked, and "submit_status=" and
// the lines above describe the page that follows.
'use strict';
const { chromium } = require('playwright-core');

const [loginURL, username, password, screenshot, profile] = process.argv.slice(2);
// Generous: a first Chromium start on a fresh, busy machine builds caches.
const stepTimeout = Number(process.env.E2E_STEP_TIMEOUT_MS || 30000);

let page;
async function step(what, fn) {
  try {
    return await fn();
  } catch (err) {
    const at = page && !page.isClosed() ? ` (page at ${page.url()})` : '';
    throw new Error(`${what}${at}: ${err.message.split('\n')[0]}`);
  }
}

async function main() {
  const browser = await step('launch Chromium', () => chromium.launch({
    executablePath: '/usr/bin/chromium',
    timeout: 2 * stepTimeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  }));
  try {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 900, height: 700 } });
    context.setDefaultTimeout(stepTimeout);
    page = await context.newPage();

    // The callback's answer, whatever page it leads to.
    const callback = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/oauth2/callback'),
      { timeout: 3 * stepTimeout });
    callback.catch(() => {});  // awaited below; an earlier failure must not end the script unreported

    await step('open the login URL', () => page.goto(loginURL, { waitUntil: 'domcontentloaded' }));
    await step("the provider's sign-in form did not appear", () => page.waitForSelector('form#login'));
    await page.fill('#username', username);
    await page.fill('#password', password);
    await page.click('#submit');

    // The provider shows its form again with a message when it refuses.
    const refused = page.waitForSelector('#signin-error', { timeout: 3 * stepTimeout })
      .then(async (el) => { throw new Error(`the provider refused the sign-in: ${await el.textContent()}`); });
    refused.catch(() => {});
    let response = await step('the browser never reached the callback', () => Promise.race([callback, refused]));
    if (profile) {
      console.log(`callback_status=${response.status()}`);
      const buttons = await step('the profile page did not appear',
        () => page.waitForSelector('form[action="./profile-submit"] button[name="profile"]').then(
          () => page.$$eval('form[action="./profile-submit"] button[name="profile"]', (bs) => bs.map((b) => b.value))));
      console.log(`profiles=${buttons.join(',')}`);
      if (screenshot) await page.screenshot({ path: screenshot.replace(/\.png$/, '') + '-select.png' });
      const submitted = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/oauth2/profile-submit'));
      await page.click(`button[name="profile"][value="${profile}"]`);
      response = await step('the profile was not submitted', () => submitted);
      console.log(`submit_status=${response.status()}`);
      await step('the browser did not show the answer to the submission',
        () => page.waitForURL(/\/oauth2\/profile-submit$/, { waitUntil: 'domcontentloaded' }));
    }
    await step('the result page did not show its title', () => page.waitForSelector('#title'));
    await page.waitForLoadState('load');
    const title = (await page.textContent('#title')).trim();
    const errorID = page.locator('#errorID');
    const errorText = (await errorID.count()) ? (await errorID.textContent()).trim() : '';
    if (screenshot) await page.screenshot({ path: screenshot });
    if (!profile) console.log(`callback_status=${response.status()}`);
    console.log(`title=${title}`);
    console.log(`error_id=${errorText}`);
    console.log(`url=${page.url()}`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(`browser: ${err.message}`);
  process.exit(1);
});
