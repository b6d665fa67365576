// Signs in through the browser as a VPN user would: opens the login URL that
// the VPN client received, fills the provider's sign-in form (npm
// oidc-provider's or LemonLDAP::NG's, with its consent page) and waits for
// the daemon's result page.
//
// Usage: node browser.js <login URL> <username> <password> [--locale=de-DE]
//        [--screenshot=<file.png>] [--ignore-certificate-errors]
//        [--profile=<name>]
// Prints "callback_status=", "title=", "message=", "error_id=", "url=" and
// "protocol=" lines; on a failure names the step that did not happen on
// standard error, exit 1.
// With a profile, the callback must show the profile page: its buttons are
// printed as "profiles=" (comma-separated) and shot beside the screenshot
// ("-select.png"), the profile's button is clicked, "submit_status=" is the
// status of the submission, and the other lines describe the page after it.
// or:    node browser.js --serve=<socket>
// Serving, it starts Chromium once and signs in for each connection to the
// UNIX socket: a JSON line {url, username, password, locale, screenshot,
// ignoreCertificateErrors, profile} in, the result lines and "end" (or
// "failed=<what did not happen>") out. It prints "browser serving on
// <socket>" when ready. A sign-in with "keep": "<name>" keeps its browser
// context (its cookies at the provider) under that name; a request
// {signOut: "<name>", url: "<end-session URL>"} opens the provider's
// end-session endpoint in that context, confirms the sign-out, answers
// "signed_out=1" when the provider shows it is done, and closes the context.
// A request with "device": true confirms the code of a verification URL
// (RFC 8628) and signs in: "title=" is the provider's success heading,
// "message=" the code it showed.
'use strict';
const net = require('node:net');
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const flag = (name) => {
  const hit = args.find((a) => a === `--${name}` || a.startsWith(`--${name}=`));
  if (hit === undefined) return undefined;
  return hit.includes('=') ? hit.slice(hit.indexOf('=') + 1) : true;
};
// Generous: a first Chromium start on a fresh, busy machine builds caches.
const stepTimeout = Number(process.env.E2E_STEP_TIMEOUT_MS || 30000);

let page;  // of the sign-in under way, for error messages
async function step(what, fn) {
  try {
    return await fn();
  } catch (err) {
    const at = page && !page.isClosed() ? ` (page at ${page.url()})` : '';
    throw new Error(`${what}${at}: ${err.message.split('\n')[0]}`);
  }
}

function launch() {
  return step('launch Chromium', () => chromium.launch({
    executablePath: '/usr/bin/chromium',
    timeout: 2 * stepTimeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  }));
}

// One sign-in in a fresh browser context (no cookies of earlier ones); the
// result as "key=value" lines.
const kept = new Map();  // name -> browser context of a sign-in

async function signOut({ signOut: name, url }) {
  const context = kept.get(name);
  if (!context) throw new Error(`no browser context kept as ${name}`);
  kept.delete(name);
  page = undefined;
  try {
    page = await context.newPage();
    await step('open the end-session endpoint', () => page.goto(url, { waitUntil: 'domcontentloaded' }));
    await step("the provider's sign-out page did not appear", () => page.waitForSelector('#logout-confirm'));
    await page.click('#logout-confirm');
    await step('the provider did not confirm the sign-out', () => page.waitForSelector('#signed-out'));
    return ['signed_out=1', `url=${page.url()}`];
  } finally {
    await context.close();
  }
}

async function signIn(browser, {
  url: loginURL, username, password, locale = 'en-US', screenshot, ignoreCertificateErrors = false, profile, keep,
}) {
  // The locale sets both navigator.language and Accept-Language.
  const context = await browser.newContext({
    locale, viewport: { width: 900, height: 700 }, ignoreHTTPSErrors: ignoreCertificateErrors,
  });
  page = undefined;
  try {
    context.setDefaultTimeout(stepTimeout);
    page = await context.newPage();

    // The callback's answer, whatever page it leads to.
    const callback = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/oauth2/callback'),
      { timeout: 3 * stepTimeout });
    callback.catch(() => {});  // awaited below; an earlier failure must not end the script unreported
    // The result page translates itself from the table of the browser's
    // language, when the daemon ships one (English has none).
    const language = locale.split('-')[0];
    const translation = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith(`/assets/i18n/${language}.json`),
      { timeout: 3 * stepTimeout });
    translation.catch(() => {});

    await step('open the login URL', () => page.goto(loginURL, { waitUntil: 'domcontentloaded' }));
    // The sign-in form of npm oidc-provider (provider.mjs) or of LemonLDAP::NG's
    // portal; a login the daemon asks to confirm first shows what it authorises.
    let form = await step("neither the provider's sign-in form nor the login confirmation appeared",
      () => page.waitForSelector('form#login, form#lform, form[action="./confirm"]'));
    if (await form.evaluate((f) => f.getAttribute('action') === './confirm')) {
      if (screenshot) await page.screenshot({ path: screenshot.replace(/\.png$/, '') + '-confirm.png' });
      await page.click('form[action="./confirm"] button[type="submit"]');
      form = await step("the provider's sign-in form did not appear after the confirmation",
        () => page.waitForSelector('form#login, form#lform'));
    }
    const lemonldap = (await form.getAttribute('id')) === 'lform';
    let refused;
    if (lemonldap) {
      await page.fill('#userfield', username);
      await page.fill('#passwordfield', password);
      await step('the sign-in form was not submitted', () => Promise.all([
        page.waitForNavigation({ waitUntil: 'domcontentloaded' }), page.click('form#lform button[type="submit"]')]));
      // The portal answers a refused sign-in, and a relying party's error
      // (an unknown redirect URI, say) after it, with a negative message;
      // it asks for consent on a page of its own, once per user and scopes.
      refused = page.waitForSelector('.message-negative', { timeout: 3 * stepTimeout })
        .then(async (el) => { throw new Error(`the provider refused the sign-in: ${(await el.textContent()).trim()}`); });
      refused.catch(() => {});
      const consent = page.waitForSelector('form.confirm button.positive', { timeout: 3 * stepTimeout });
      consent.catch(() => {});
      const first = await step('the browser reached neither the consent page nor the callback',
        () => Promise.race([callback.then(() => 'callback'), consent.then(() => 'consent'), refused]));
      if (first === 'consent') await page.click('form.confirm button.positive');
    } else {
      await page.fill('#username', username);
      await page.fill('#password', password);
      await page.click('#submit');
      // The provider shows its form again with a message when it refuses.
      refused = page.waitForSelector('#signin-error', { timeout: 3 * stepTimeout })
        .then(async (el) => { throw new Error(`the provider refused the sign-in: ${await el.textContent()}`); });
      refused.catch(() => {});
    }
    const response = await step('the browser never reached the callback', () => Promise.race([callback, refused]));
    const profileLines = [];
    if (profile) {
      const button = 'form[action="./profile-submit"] button[name="profile"]';
      const buttons = await step('the profile page did not appear',
        () => page.waitForSelector(button).then(() => page.$$eval(button, (bs) => bs.map((b) => b.value))));
      profileLines.push(`profiles=${buttons.join(',')}`);
      if (screenshot) await page.screenshot({ path: screenshot.replace(/\.png$/, '') + '-select.png' });
      const submitted = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/oauth2/profile-submit'));
      submitted.catch(() => {});
      await step(`the profile page has no button for ${profile}`,
        () => page.click(`button[name="profile"][value="${profile}"]`));
      const answer = await step('the profile was not submitted', () => submitted);
      profileLines.push(`submit_status=${answer.status()}`);
      await step('the browser did not show the answer to the submission',
        () => page.waitForURL(/\/oauth2\/profile-submit$/, { waitUntil: 'domcontentloaded' }));
    }
    await step('the result page did not show its title', () => page.waitForSelector('#title'));
    await page.waitForLoadState('load');
    if (language !== 'en') {
      const answer = await step(`the page did not load its ${language} table`, () => translation);
      if (answer.ok()) {
        const table = await answer.json();
        await step('the page did not show its texts translated', () => page.waitForFunction(
          (keys) => [...document.querySelectorAll('[data-i18n]')].every((el) => !keys.includes(el.textContent.trim())),
          Object.keys(table),
        ));
      }
    }
    const text = async (selector) => {
      const el = page.locator(selector);
      return (await el.count()) ? (await el.textContent()).trim().replace(/\s+/g, ' ') : '';
    };
    const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0]?.nextHopProtocol ?? '');
    if (screenshot) await page.screenshot({ path: screenshot });
    return [
      `callback_status=${response.status()}`,
      `title=${await text('#title')}`,
      `message=${await text('#message')}`,
      `error_id=${await text('#errorID')}`,
      `url=${page.url()}`,
      `protocol=${protocol}`,
      ...profileLines,
    ];
  } finally {
    if (keep) {
      kept.set(keep, context);
    } else {
      await context.close();
    }
  }
}

// A device sign-in (RFC 8628): the verification URL a VPN client showed,
// the provider's confirmation of the code, its sign-in form, its success page.
async function signInDevice(browser, { url, username, password }) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  page = undefined;
  try {
    context.setDefaultTimeout(stepTimeout);
    page = await context.newPage();
    await step('open the verification URL', () => page.goto(url, { waitUntil: 'domcontentloaded' }));
    const code = await step("the provider's code confirmation did not appear",
      () => page.waitForSelector('#device-code').then((el) => el.textContent()));
    await page.click('#device-confirm');
    await step("the provider's sign-in form did not appear", () => page.waitForSelector('form#login'));
    await page.fill('#username', username);
    await page.fill('#password', password);
    await page.click('#submit');
    const refused = page.waitForSelector('#signin-error', { timeout: 3 * stepTimeout })
      .then(async (el) => { throw new Error(`the provider refused the sign-in: ${await el.textContent()}`); });
    refused.catch(() => {});
    await step('the provider did not confirm the device',
      () => Promise.race([page.waitForSelector('#device-success', { timeout: 3 * stepTimeout }), refused]));
    return [`title=${(await page.locator('#device-success').textContent()).trim()}`, `message=${code.trim()}`,
      `url=${page.url()}`];
  } finally {
    await context.close();
  }
}

async function serve(socket) {
  const browser = await launch();
  let queue = Promise.resolve();  // one sign-in at a time
  const server = net.createServer((conn) => {
    let input = '';
    conn.setEncoding('utf8');
    conn.on('data', (chunk) => {
      input += chunk;
      const end = input.indexOf('\n');
      if (end < 0) return;
      const line = input.slice(0, end);
      queue = queue.then(async () => {
        try {
          const request = JSON.parse(line);
          let lines;
          if (request.signOut) {
            console.log(`sign-out of ${request.signOut} at ${request.url}`);
            lines = await signOut(request);
          } else if (request.device) {
            console.log(`device sign-in as ${request.username} at ${request.url}`);
            lines = await signInDevice(browser, request);
          } else {
            console.log(`sign-in as ${request.username} at ${request.url}`);
            lines = await signIn(browser, request);
          }
          conn.end(`${lines.join('\n')}\nend\n`);
        } catch (err) {
          console.log(`sign-in failed: ${err.message}`);
          conn.end(`failed=${err.message.replace(/\n/g, ' ')}\n`);
        }
      });
    });
    conn.on('error', () => {});
  });
  server.listen(socket, () => console.log(`browser serving on ${socket}`));
}

async function once() {
  const [url, username, password] = args.filter((a) => !a.startsWith('--'));
  const browser = await launch();
  try {
    const lines = await signIn(browser, {
      url, username, password, locale: flag('locale') || 'en-US', screenshot: flag('screenshot'),
      ignoreCertificateErrors: Boolean(flag('ignore-certificate-errors')), profile: flag('profile'),
    });
    console.log(lines.join('\n'));
  } finally {
    await browser.close();
  }
}

(flag('serve') ? serve(flag('serve')) : once()).catch((err) => {
  console.error(`browser: ${err.message}`);
  process.exit(1);
});
