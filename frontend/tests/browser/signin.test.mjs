// The page's remote-access sign-in in Chromium against a fake Worker on
// loopback. Firebase's sign-up is answered by the page's route (it never
// leaves the machine); ConfigureTavrelRemoteAccess is answered the same way
// until the service binds it, and the test checks what the page hands over.
// No Brannoc account is signed in, so Tavrel gives no account token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, startTavrel } from './tavrel.mjs';

let worker;
let workerUrl;
const got = [];

before(async () => {
  worker = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, X-Tavrel-Bootstrap, X-Tavrel-Access-Grant',
      'Access-Control-Allow-Methods': 'POST',
    };
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      got.push({ path: req.url, headers: req.headers, body: body });
      if (req.url !== '/tavrel/bootstrap' && req.url !== '/tavrel/status') return res.writeHead(404, cors).end();
      const later = new Date(Date.now() + 30 * 60_000).toISOString();
      const answer = req.url.endsWith('/bootstrap')
        ? {
            firebaseConfig: { apiKey: 'key', authDomain: 'auth.test', projectId: 'proj', appId: 'app', federation: { apiKey: 'fk', providerId: 'oidc.brannoc' } },
            bootstrap: { schema: 'tavrel.bootstrap', schemaVersion: 2, environment: { id: 'test' }, billing: { statusUrl: 'http://127.0.0.1:9/billing', statusPath: 'tavrel-billing-status' } },
            bootstrapToken: 'bootstrap-token',
          }
        : {
            accessGrant: 'grant',
            registry: { sourcePrefix: 'src', gatewayPrefix: 'gw', username: 'ru', password: 'rp', expiresAt: later },
            rtc: { iceServers: [{ urls: ['turn:127.0.0.1:3478'], username: 'tu', credential: 'tc' }], expiresAt: later },
            planName: 'Studio',
            expiresAt: later,
          };
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  await new Promise((r) => worker.listen(0, '127.0.0.1', r));
  workerUrl = `http://127.0.0.1:${worker.address().port}/tavrel/`;
});
after(() => worker?.close());

describe('remote-access sign-in', () => {
  it('asks the Worker for its bootstrap and status and hands the access to Tavrel', async () => {
    const tavrel = await startTavrel({ settings: { welcomeDone: true, tavrelWorkerUrl: workerUrl, kovaroBootstrapUrl: 'http://127.0.0.1:9/bootstrap.json' } });
    const browser = await launchBrowser();
    try {
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      const outside = [];
      await context.route('https://identitytoolkit.googleapis.com/**', (route) =>
        route.fulfill({
          status: 200,
          headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' },
          contentType: 'application/json',
          body: JSON.stringify({ localId: 'anon', idToken: 'anon-id-token', refreshToken: 'refresh', expiresIn: '3600' }),
        }),
      );
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.hostname !== '127.0.0.1' && !u.hostname.endsWith('googleapis.com')) outside.push(r.url());
      });
      const handed = new Promise((resolve) => {
        page.route('**/__tavrel/call/ConfigureTavrelRemoteAccess', async (route) => {
          resolve(JSON.parse(route.request().postData())[0]);
          await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, result: { ready: true } }) });
        });
      });
      const consoleLines = [];
      page.on('console', (m) => consoleLines.push(m.text()));
      await page.goto(tavrel.pageAddress);
      const access = await Promise.race([
        handed,
        new Promise((_, reject) => setTimeout(() => reject(new Error(`no access reached Tavrel; the page said: ${consoleLines.join(' | ')}`)), 20_000)),
      ]);
      // Tavrel itself asks the same Worker for updates and notices; the
      // page's own requests are these two.
      const pageAsks = got.filter((g) => g.path === '/tavrel/bootstrap' || g.path === '/tavrel/status');
      assert.deepEqual(pageAsks.map((g) => g.path), ['/tavrel/bootstrap', '/tavrel/status']);
      assert.equal(JSON.parse(pageAsks[0].body).kovaroBootstrapUrl, 'http://127.0.0.1:9/bootstrap.json');
      assert.equal(pageAsks[1].headers.authorization, 'Bearer anon-id-token');
      assert.equal(pageAsks[1].headers['x-tavrel-bootstrap'], 'bootstrap-token');
      assert.equal(access.accessGrant, 'grant');
      assert.equal(access.firebaseIdToken, 'anon-id-token');
      assert.deepEqual(JSON.parse(access.turnConfig), { iceServers: [{ urls: ['turn:127.0.0.1:3478'], username: 'tu', credential: 'tc' }] });
      // The anonymous session is kept for the next run.
      const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tavrel.firebase-auth.')));
      assert.equal(kept.length, 1);
      // The account section shows while remote access is set up; its
      // bootstrap names no sign-in entry, so signing in is not offered yet.
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Account', exact: true }).click();
      const panel = page.getByTestId('account-panel');
      await panel.getByText('Signing in with a Brannoc account is coming soon.').waitFor();
      assert.ok(await panel.getByRole('button', { name: 'Sign in' }).isDisabled());
      // The panel's text shows before its own bootstrap read has arrived.
      for (let i = 0; i < 50 && got.filter((g) => g.path === '/tavrel/bootstrap').length < 2; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(got.filter((g) => g.path === '/tavrel/bootstrap').length, 2);
      assert.deepEqual(outside, []);
      await context.close();
    } finally {
      await browser.close();
      await tavrel.stop();
    }
  });
});
