// The update banner and the server's notices in the page. Tavrel's update
// and notice operations answer through the page's own route here, standing
// in for the service's background work; everything else is the real Tavrel.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, screenshotPath, startTavrel } from './tavrel.mjs';

let tavrel;
let browser;
before(async () => {
  tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await tavrel?.stop();
});

// Opens the page with the named operations answered by `answers`.
async function openWith(answers) {
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const calls = [];
  await page.route('**/__tavrel/call/*', async (route) => {
    const op = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    calls.push(op);
    if (!(op in answers)) return route.continue();
    const result = answers[op](calls.filter((c) => c === op).length);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, result }) });
  });
  await page.goto(tavrel.pageAddress);
  await page.getByTestId('home-view').waitFor();
  return { context, page, calls };
}

const offered = {
  currentVersion: '0.1.0', checked: true, offline: false, latestVersion: '0.2.0', available: true,
  downloadUrl: 'http://127.0.0.1:9/tavrel-0.2.0.exe', installable: true,
};

describe('banners', () => {
  it('downloads an offered update on its own and offers the restart', async () => {
    const { context, page, calls } = await openWith({
      CheckForAppUpdate: () => offered,
      PrepareAppUpdate: () => ({ version: '0.2.0' }),
      CheckNotices: () => [],
    });
    const banner = page.getByTestId('update-banner');
    await banner.waitFor();
    assert.equal((await banner.locator('.banner-text').textContent()).trim(), 'Brannoc Tavrel 0.2.0 is ready to install. You have 0.1.0.');
    assert.ok(calls.includes('PrepareAppUpdate'));
    assert.ok(await banner.getByRole('button', { name: 'Restart to update' }).isVisible());
    await page.screenshot({ path: screenshotPath('update-banner.png') });
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'detached' });
    // The Updates panel says the same.
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Updates', exact: true }).click();
    assert.equal(await page.getByTestId('update-line').textContent(), 'Version 0.2.0 is ready. Restart Tavrel to update.');
    await context.close();
  });

  it('a blocking notice covers the window and stays; other notices can be dismissed for good', async () => {
    const notices = [
      { id: 'maintenance', level: 'warning', title: 'Maintenance tonight.', message: 'Tavrel AI pauses at 22:00.' },
      { id: 'stop', level: 'blocking', title: 'Tavrel is paused', message: 'Brannoc paused this version for a fix.', action: { kind: 'link', label: 'Read more', url: 'http://127.0.0.1:9/status' } },
    ];
    const { context, page, calls } = await openWith({ CheckForAppUpdate: () => ({ ...offered, available: false }), CheckNotices: () => notices });
    const cover = page.getByTestId('blocking-notice');
    await cover.waitFor();
    await page.keyboard.press('Escape');
    assert.ok(await cover.isVisible());
    assert.ok(await cover.getByRole('button', { name: 'Read more' }).isVisible());
    await page.screenshot({ path: screenshotPath('blocking-notice.png') });
    // The home view underneath takes no clicks.
    await assert.rejects(page.getByRole('button', { name: 'Start a new project' }).click({ timeout: 1000 }));
    const before = calls.filter((c) => c === 'CheckNotices').length;
    await cover.getByRole('button', { name: 'Check again' }).click();
    for (let i = 0; i < 50 && calls.filter((c) => c === 'CheckNotices').length === before; i++) await page.waitForTimeout(100);
    assert.ok(calls.filter((c) => c === 'CheckNotices').length > before);
    assert.ok(await cover.isVisible());
    await context.close();

    // Without the blocking one, the warning shows as a banner; its dismissal
    // is remembered across reloads.
    notices.pop();
    const again = await openWith({ CheckForAppUpdate: () => ({ ...offered, available: false }), CheckNotices: () => notices });
    const banner = again.page.getByTestId('notice-banner');
    await banner.waitFor();
    assert.match(await banner.textContent(), /Maintenance tonight\. Tavrel AI pauses at 22:00\./);
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'detached' });
    await again.page.reload();
    await again.page.getByTestId('home-view').waitFor();
    await again.page.waitForTimeout(500);
    assert.equal(await again.page.getByTestId('notice-banner').count(), 0);
    assert.deepEqual(JSON.parse(await again.page.evaluate(() => localStorage.getItem('tavrel.dismissedNotices'))), ['maintenance']);
    await again.context.close();
  });

  it('a blocking notice from the Worker, read by Tavrel itself, blocks the window', async () => {
    const asked = [];
    const worker = http.createServer((req, res) => {
      asked.push(req.url);
      if (!req.url.startsWith('/notices')) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(
        JSON.stringify({
          schema: 'tavrel.notices',
          schemaVersion: 1,
          notices: [{ id: 'paused', level: 'blocking', title: 'Tavrel is paused', message: 'Brannoc paused this version for a fix.' }],
        }),
      );
    });
    await new Promise((r) => worker.listen(0, '127.0.0.1', r));
    const own = await startTavrel({ settings: { welcomeDone: true, tavrelWorkerUrl: `http://127.0.0.1:${worker.address().port}/` } });
    try {
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      await page.goto(own.pageAddress);
      const cover = page.getByTestId('blocking-notice');
      await cover.waitFor();
      assert.match(await cover.textContent(), /Tavrel is paused.*Brannoc paused this version for a fix\./);
      assert.ok(asked.some((u) => u.startsWith('/notices?')));
      await context.close();
    } finally {
      await own.stop();
      worker.close();
    }
  });
});
