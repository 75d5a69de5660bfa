// The page's remote-access sign-in in Chromium against the fake Worker on
// loopback, with the access handed to the real Tavrel: the service starts
// its AI bridge and reports itself ready. Firebase's sign-up is answered by
// the fake Worker too (the page's request to Firebase is sent there, so it
// never leaves the machine). No Brannoc account is signed in, so Tavrel
// gives no account token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { callTavrel, launchBrowser, screenshotPath, startFakeWorker, startTavrel, waitFor } from './tavrel.mjs';

let worker;
before(async () => {
  worker = await startFakeWorker();
  const later = new Date(Date.now() + 30 * 60_000).toISOString();
  await worker.serve([
    {
      method: 'POST',
      path: '/tavrel/bootstrap',
      cors: true,
      json: {
        firebaseConfig: { apiKey: 'key', authDomain: 'auth.test', projectId: 'proj', appId: 'app', federation: { apiKey: 'fk', providerId: 'oidc.brannoc' } },
        bootstrap: { schema: 'tavrel.bootstrap', schemaVersion: 2, environment: { id: 'test' }, billing: { statusUrl: 'http://127.0.0.1:9/billing', statusPath: 'tavrel-billing-status' } },
        bootstrapToken: 'bootstrap-token',
      },
    },
    {
      method: 'POST',
      path: '/tavrel/status',
      cors: true,
      json: {
        accessGrant: 'grant',
        registry: { sourcePrefix: 'registry.test/capsules', gatewayPrefix: '127.0.0.1:5999/gateway', username: 'ru', password: 'rp', expiresAt: later },
        rtc: { iceServers: [{ urls: ['turn:127.0.0.1:3478'], username: 'tu', credential: 'tc' }], expiresAt: later },
        planName: 'Studio',
        expiresAt: later,
      },
    },
    {
      method: 'POST',
      path: '/identitytoolkit/v1/accounts:signUp',
      cors: true,
      json: { localId: 'anon', idToken: 'anon-id-token', refreshToken: 'refresh', expiresIn: '3600' },
    },
  ]);
});
after(() => worker?.stop());

describe('remote-access sign-in', () => {
  it('asks the Worker for its bootstrap and status, and Tavrel gets its remote access ready', async () => {
    const workerUrl = `${worker.url}/tavrel/`;
    const tavrel = await startTavrel({ settings: { welcomeDone: true, tavrelWorkerUrl: workerUrl, kovaroBootstrapUrl: 'http://127.0.0.1:9/bootstrap.json' } });
    const browser = await launchBrowser();
    try {
      assert.equal((await callTavrel(tavrel, 'TavrelRemoteStatus')).state, 'auth-required');
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      const outside = [];
      // Firebase Authentication's public address, answered by the fake Worker.
      await context.route('https://identitytoolkit.googleapis.com/**', async (route) => {
        const u = new URL(route.request().url());
        const response = await route.fetch({ url: `${worker.url}/identitytoolkit${u.pathname}${u.search}` });
        await route.fulfill({ response });
      });
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.hostname !== '127.0.0.1' && u.hostname !== 'identitytoolkit.googleapis.com') outside.push(r.url());
      });
      const consoleLines = [];
      page.on('console', (m) => consoleLines.push(m.text()));
      await page.goto(tavrel.pageAddress);

      let status;
      for (let i = 0; i < 200; i++) {
        status = await callTavrel(tavrel, 'TavrelRemoteStatus');
        if (status.state === 'ready') break;
        await page.waitForTimeout(100);
      }
      assert.equal(status.state, 'ready', `the page said: ${consoleLines.join(' | ')}`);
      assert.equal(status.ready, true);
      assert.equal(status.workerUrl, workerUrl);
      assert.match(status.bridgeBaseUrl, /^http:\/\/127\.0\.0\.1:\d+/);

      const got = await worker.requests();
      // The account panel reads the bootstrap at load as well; this one
      // gives no expiry, so it is asked for again.
      const asked = got.filter((g) => g.path === '/tavrel/bootstrap');
      const statuses = got.filter((g) => g.path === '/tavrel/status');
      assert.ok(asked.length >= 1 && asked.length <= 2, `${asked.length} bootstrap requests`);
      assert.equal(statuses.length, 1);
      for (const b of asked) assert.equal(JSON.parse(b.body).kovaroBootstrapUrl, 'http://127.0.0.1:9/bootstrap.json');
      assert.equal(statuses[0].headers.authorization, 'Bearer anon-id-token');
      assert.equal(statuses[0].headers['x-tavrel-bootstrap'], 'bootstrap-token');
      assert.deepEqual(JSON.parse(statuses[0].body), { bootstrap: { schema: 'tavrel.bootstrap', schemaVersion: 2, environment: { id: 'test' }, billing: { statusUrl: 'http://127.0.0.1:9/billing', statusPath: 'tavrel-billing-status' } } });
      const signUp = got.filter((g) => g.path === '/identitytoolkit/v1/accounts:signUp');
      assert.equal(signUp.length, 1);
      assert.equal(new URLSearchParams(signUp[0].query).get('key'), 'key');
      // The anonymous session is kept for the next run.
      const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tavrel.firebase-auth.')));
      assert.equal(kept.length, 1);

      // The account section shows while remote access is set up; its
      // bootstrap names no sign-in entry, so signing in is not offered yet.
      const bootstraps = async () => (await worker.requests()).filter((g) => g.path === '/tavrel/bootstrap').length;
      const before = await bootstraps();
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Account', exact: true }).click();
      const panel = page.getByTestId('account-panel');
      await panel.getByText('Signing in with a Brannoc account is coming soon.').waitFor();
      assert.ok(await panel.getByRole('button', { name: 'Sign in' }).isDisabled());
      // The account was read at the page's load: showing the panel asks for
      // nothing more.
      await page.waitForTimeout(500);
      assert.equal(await bootstraps(), before);
      assert.deepEqual(outside, []);
      await context.close();
    } finally {
      await browser.close();
      await tavrel.stop();
    }
  });
  // The page's policy names the Worker the page was loaded with; a Worker
  // moved to another origin in Settings is reached once the page has
  // loaded again, which the save does.
  it('a Worker moved to another origin in Settings is reached after the page loads again', async () => {
    const tavrel = await startTavrel({ settings: { welcomeDone: true, tavrelWorkerUrl: `${worker.url}/tavrel/`, kovaroBootstrapUrl: 'http://127.0.0.1:9/bootstrap.json' } });
    const browser = await launchBrowser();
    try {
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      const moved = `${worker.url.replace('127.0.0.1', 'localhost')}/tavrel/`;
      const reach = () => page.evaluate(async (u) => {
        try {
          await fetch(u, { method: 'POST', body: '{}' });
          return 'reached';
        } catch (e) {
          return String(e);
        }
      }, `${moved}status`);
      const first = await page.goto(tavrel.pageAddress);
      assert.ok(!first.headers()['content-security-policy'].includes('localhost'));
      assert.notEqual(await reach(), 'reached');
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Developer', exact: true }).click();
      const field = page.locator('input[name="tavrelWorkerUrl"]');
      await field.fill(moved);
      const reloaded = page.waitForResponse((r) => r.request().resourceType() === 'document');
      await field.press('Enter');
      const again = await reloaded;
      assert.match(again.headers()['content-security-policy'], new RegExp(`connect-src [^;]* ${moved.replace(/\/tavrel\/$/, '').replace(/[.:/]/g, '\\$&')} `));
      await page.getByTestId('home-view').waitFor();
      assert.equal(await reach(), 'reached');
      assert.equal((await callTavrel(tavrel, 'GetAppState')).settings.tavrelWorkerUrl, moved);
    } finally {
      await browser.close();
      await tavrel.stop();
    }
  });
});

// The page the browser shows after the Brannoc account's sign-in callback,
// as the real Tavrel answers it on its loopback address: Chromium draws it
// in the Geist face it carries inside, with the front end's logo.
describe('the account sign-in result page', () => {
  it('is drawn in Geist with the logo, in light and dark', async () => {
    const tavrel = await startTavrel({ settings: { welcomeDone: true } });
    const browser = await launchBrowser();
    try {
      const signIn = callTavrel(tavrel, 'SignInRavekAccount', [{
        entry: { pageUrl: 'https://ravek.test/signin', exchangeUrl: 'https://billing.test/exchange', exchangePath: 'exchange' },
        origins: { kovaroBootstrapUrl: 'https://ravek.test/bootstrap.json', billingStatusUrl: 'https://billing.test/status' },
        project: { apiKey: 'key', projectId: 'proj' },
      }]);
      signIn.catch(() => {});
      // The bridge's test opener keeps the address Tavrel had the browser open.
      const openedPages = async () => {
        const r = await fetch(`${tavrel.bridge.url.replace(/\/$/, '')}/__tavrel/test/opened`, { headers: { Authorization: `Bearer ${tavrel.bridge.token}` } });
        const { opened } = await r.json();
        return opened.length > 0 && opened;
      };
      const asked = new URL((await waitFor(openedPages, 'the sign-in page to be opened', 30_000))[0]);
      const callback = asked.searchParams.get('redirect_uri');
      assert.match(callback, /^http:\/\/127\.0\.0\.1:\d+\//);

      for (const colorScheme of ['light', 'dark']) {
        const context = await browser.browser.newContext({ colorScheme, viewport: { width: 900, height: 600 } });
        const page = await context.newPage();
        const fetched = [];
        page.on('request', (r) => fetched.push(r.url()));
        // A callback of another sign-in: the page says so, the run waits on.
        const answer = await page.goto(`${callback}?state=another-run&code=x`);
        assert.equal(answer.status(), 400);
        await page.getByRole('heading', { name: "This sign-in isn't for this Tavrel window" }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        const faces = await page.evaluate(() => [...document.fonts].map((f) => ({ family: f.family.replace(/"/g, ''), weight: f.weight, status: f.status })));
        assert.deepEqual(faces, [{ family: 'Geist', weight: '100 900', status: 'loaded' }]);
        // The heading's glyphs come from the page's own font, not the system's.
        const cdp = await context.newCDPSession(page);
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument');
        for (const selector of ['h1', 'p']) {
          const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
          const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
          assert.deepEqual(fonts.map((f) => [f.familyName, f.isCustomFont]), [['Geist', true]], selector);
        }
        const logo = page.locator('main > svg[aria-label="Brannoc Tavrel"]');
        const box = await logo.boundingBox();
        assert.deepEqual([box.width, box.height], [56, 56]);
        assert.equal(await logo.locator('linearGradient').count(), 1);
        assert.match(await page.locator('link[rel="icon"]').getAttribute('href'), /^data:image\/svg\+xml;base64,/);
        assert.equal(await page.title(), 'Brannoc Tavrel');
        assert.deepEqual(fetched.filter((u) => !u.startsWith(callback)), [], 'the page fetches nothing more');
        await page.screenshot({ path: screenshotPath(`signin-result-${colorScheme}.png`) });
        await context.close();
      }

      // Cancelled in the browser: the run ends, and the page says so.
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      const state = asked.searchParams.get('state');
      const answer = await page.goto(`${callback}?state=${encodeURIComponent(state)}&error=access_denied`);
      assert.equal(answer.status(), 200);
      await page.getByRole('heading', { name: 'Sign-in cancelled' }).waitFor();
      await page.screenshot({ path: screenshotPath('signin-result-cancelled.png') });
      await context.close();
      await signIn.then(() => {}, () => {});
    } finally {
      await browser.close();
      await tavrel.stop();
    }
  });
});
