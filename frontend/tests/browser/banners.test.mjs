// The update banner and the server's notices in the page. The update comes
// from the fake Worker through the real Tavrel; the notice screens' own
// behaviour is driven by answering CheckNotices in the page's route, and a
// blocking notice from the fake Worker shows that Tavrel reads them itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { callTavrel, launchBrowser, screenshotPath, startFakeWorker, startTavrel } from './tavrel.mjs';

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
  it('an update offered by the Worker shows its banner, and Tavrel downloads and verifies it', async () => {
    const worker = await startFakeWorker();
    const installer = 'MZ'.padEnd(150_000, 'tavrel-setup ');
    await worker.serve([
      {
        method: 'GET',
        path: '/downloads/latest.json',
        json: {
          version: '0.2.0',
          prerelease: false,
          packages: { 'windows-amd64': 'Tavrel-Setup.exe' },
          assets: [{ name: 'Tavrel-Setup.exe', bytes: installer.length, sha256: `sha256:${createHash('sha256').update(installer).digest('hex')}`, url: `${worker.url}/downloads/releases/0.2.0/Tavrel-Setup.exe` }],
        },
      },
      { method: 'GET', path: '/downloads/releases/0.2.0/Tavrel-Setup.exe', text: installer },
    ]);
    // This computer has no Authenticode: the signer query is a stand-in
    // that finds Brannoc's signature on the running Tavrel and the installer.
    const windows = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-windows-'));
    const powershell = path.join(windows, 'System32/WindowsPowerShell/v1.0/powershell.exe');
    fs.mkdirSync(path.dirname(powershell), { recursive: true });
    fs.writeFileSync(powershell, '#!/bin/sh\n[ -n "$TAVREL_SIGNED_FILE" ] || exit 1\necho "$TAVREL_SIGNED_FILE" >> "$0.asked"\necho "CN=Brannoc Ltd"\n', { mode: 0o755 });
    const own = await startTavrel({ settings: { appearance: 'brannoc-dark', welcomeDone: true, tavrelWorkerUrl: `${worker.url}/` }, env: { SystemRoot: windows } });
    try {
      const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.goto(own.pageAddress);
      const banner = page.getByTestId('update-banner');
      await banner.getByRole('button', { name: 'Restart to update' }).waitFor({ timeout: 30_000 });
      assert.equal((await banner.locator('.banner-text').textContent()).trim(), `Brannoc Tavrel 0.2.0 is ready to install. You have ${await callTavrel(own, 'AppVersion')}.`);
      const kept = path.join(own.dir, 'cache/brannoc-tavrel/updates/0.2.0/Tavrel-Setup.exe');
      assert.equal(fs.readFileSync(kept, 'utf8'), installer);
      const got = await worker.requests();
      assert.equal(got.filter((r) => r.path === '/downloads/releases/0.2.0/Tavrel-Setup.exe').length, 1);
      // Both signatures were read: the running program's and the download's.
      assert.ok(fs.readFileSync(`${powershell}.asked`, 'utf8').includes(kept));
      await page.screenshot({ path: screenshotPath('update-banner.png') });
      await banner.getByRole('button', { name: 'Dismiss' }).click();
      await banner.waitFor({ state: 'detached' });
      // The Updates panel says the same.
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Updates', exact: true }).click();
      assert.equal(await page.getByTestId('update-line').textContent(), 'Version 0.2.0 is ready. Restart Tavrel to update.');
      await context.close();
    } finally {
      await own.stop();
      await worker.stop();
      fs.rmSync(windows, { recursive: true, force: true });
    }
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
    const worker = await startFakeWorker();
    await worker.serve([
      {
        method: 'GET',
        path: '/notices',
        json: {
          schema: 'tavrel.notices',
          schemaVersion: 1,
          notices: [{ id: 'paused', level: 'blocking', title: 'Tavrel is paused', message: 'Brannoc paused this version for a fix.' }],
        },
      },
    ]);
    const own = await startTavrel({ settings: { welcomeDone: true, tavrelWorkerUrl: `${worker.url}/` } });
    try {
      const context = await browser.browser.newContext();
      const page = await context.newPage();
      await page.goto(own.pageAddress);
      const cover = page.getByTestId('blocking-notice');
      await cover.waitFor();
      assert.match(await cover.textContent(), /Tavrel is paused.*Brannoc paused this version for a fix\./);
      assert.ok((await worker.requests()).some((r) => r.path === '/notices' && r.query !== ''));
      await context.close();
    } finally {
      await own.stop();
      await worker.stop();
    }
  });
});
