// The app rail and the download queue against a real Tavrel on the host's
// podman: every app of the catalog in the rail, one app pulled from a
// registry on loopback through the queue, then its download removed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { capsuleRoadReady, launchBrowser, screenshotPath, startTavrel } from './tavrel.mjs';

const skip = capsuleRoadReady({ registry: true }) ? false : 'podman, docker-registry or the test catalog tool is missing';

const imageThere = (ref) => {
  try {
    execFileSync('/usr/bin/podman', ['image', 'exists', ref]);
    return true;
  } catch {
    return false;
  }
};

describe('the app rail and downloads', { skip }, () => {
  let browser;
  let tavrel;
  before(async () => {
    browser = await launchBrowser();
    tavrel = await startTavrel({ capsule: true, registry: true, withDefault: true, settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  });
  after(async () => {
    await tavrel?.stop();
    await browser?.close();
  });

  it('shows every app, pulls one through the queue and removes it again', async () => {
    const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(tavrel.pageAddress);
    const rail = page.getByTestId('app-rail');
    await rail.waitFor();

    // Only the apps on this computer show at first; the rest are folded.
    for (const id of ['testcapsule', 'exitscapsule']) await rail.locator(`[data-app="${id}"]`).getByText('Ready').waitFor();
    const more = rail.getByRole('button', { name: /More apps/ });
    assert.match(await more.textContent(), /More apps\s*12/);
    await more.click();
    const catalog = await tavrel.call('GetAppState');
    for (const c of catalog.catalog.capsules) assert.equal(await rail.locator(`[data-app="${c.id}"]`).count(), 1, `the rail shows ${c.id}`);
    // Names and lines by the kind of app, in the rail's order.
    const paint = rail.locator('[data-app="paint-tavrel"]');
    assert.equal(await paint.locator('.rail-name').textContent(), 'Paint');
    assert.equal(await paint.getAttribute('title'), 'Digital painting');
    const order = await rail.locator('[data-app]').evaluateAll((els) => els.map((e) => e.dataset.app));
    assert.ok(order.indexOf('video-tavrel') < order.indexOf('paint-tavrel'), order.join(' '));

    // The download: the app's page says what it would take, Download pulls it.
    const sketch = rail.locator('[data-app="downloadcapsule"]');
    await sketch.click();
    const status = page.getByTestId('app-status');
    await status.getByText('Downloads when first opened · about 12 MB').waitFor();
    const pushed = `${tavrel.registry}/tavrel/test-capsule-download`;
    const ref = catalog.catalog.capsules.find((c) => c.id === 'downloadcapsule').image;
    assert.ok(ref.startsWith(pushed) && !imageThere(ref), 'the app is not on this computer before its download');
    await status.getByRole('button', { name: 'Download' }).click();
    await status.getByRole('button', { name: 'Stop' }).waitFor();
    await page.screenshot({ path: screenshotPath('rail-downloading.png') });
    await page.getByText('Sketch is downloaded').waitFor({ timeout: 120_000 });
    await status.getByText(/^On this computer/).waitFor();
    await sketch.getByText('Ready').waitFor();
    assert.ok(imageThere(ref), 'podman holds the pulled image');
    assert.deepEqual((await tavrel.call('KeptApps')).includes('downloadcapsule'), true);
    await page.screenshot({ path: screenshotPath('rail.png') });

    // Remove asks first, then takes the image off the engine.
    await status.getByRole('button', { name: 'Remove download' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Remove the Sketch download?').waitFor();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Sketch download removed.').waitFor({ timeout: 60_000 });
    await status.getByText('Downloads when first opened · about 12 MB').waitFor();
    assert.ok(!imageThere(ref), 'the image is gone');
    assert.ok(imageThere(catalog.catalog.capsules.find((c) => c.id === 'testcapsule').image), 'the other app stays');
    assert.deepEqual(problems, []);
    await context.close();
  });
});
