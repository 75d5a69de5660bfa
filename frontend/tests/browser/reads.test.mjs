// What the page keeps when it reads the state again (at a window focus)
// and what it shows when a status read does not answer, against a real
// Tavrel on the host's podman: a catalog of two apps on this computer and
// one only a registry on loopback holds.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { capsuleRoadReady, launchBrowser, openHomePage, pageIdle, recordCalls, screenshotPath, startTavrel, waitFor } from './tavrel.mjs';

const skip = capsuleRoadReady({ registry: true }) ? false : 'podman, docker-registry or the test catalog tool is missing';

describe('state reads and status reads', { skip }, () => {
  let browser;
  let tavrel;
  before(async () => {
    browser = await launchBrowser();
    tavrel = await startTavrel({ capsule: true, registry: true, settings: { appearance: 'brannoc-dark', welcomeDone: true } });
    await tavrel.call('CreateProject', { name: 'Test capsule work', origin: 'blank', capsuleId: 'testcapsule', creationIntent: 'blank' });
  });
  after(async () => {
    await tavrel?.stop();
    await browser?.close();
  });

  // The home view; a call of `hold` goes to Tavrel but its answer never
  // comes back.
  const openPage = ({ hold = '' } = {}) =>
    openHomePage(browser.browser, tavrel, {
      beforeLoad: async (page) => {
        recordCalls(page);
        if (hold) await page.route(`**/__tavrel/call/${hold}`, () => new Promise(() => {}));
      },
    });

  // The app's page, chosen in the rail (under "More apps" when folded).
  async function chooseApp(page, id) {
    const rail = page.getByTestId('app-rail');
    const item = rail.locator(`[data-app="${id}"]`);
    if ((await item.count()) === 0) await rail.getByRole('button', { name: /More apps/ }).click();
    await item.click();
    return item;
  }

  // A window focus, and the state read it starts, answered and shown.
  async function focusWindow(page) {
    const reads = () => page.answered.filter((c) => c.op === 'GetAppState').length;
    const before = reads();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitFor(() => reads() > before, 'the state read after the focus', 15_000);
    await pageIdle(page);
    await page.waitForTimeout(300);
  }

  it("keeps every app's status through a focus", async () => {
    const { context, page, problems } = await openPage();
    const item = await chooseApp(page, 'downloadcapsule');
    const status = page.getByTestId('app-status');
    await status.getByText('Downloads when first opened · about 12 MB').waitFor();
    await status.getByRole('button', { name: 'Download' }).waitFor();
    const other = page.getByTestId('app-rail').locator('[data-app="exitscapsule"]');
    await other.getByText('Ready').waitFor();

    await focusWindow(page);
    await page.screenshot({ path: screenshotPath('reads-app-page-after-focus.png') });
    assert.equal(await status.getByText('Downloads when first opened · about 12 MB').count(), 1, await status.textContent());
    assert.equal(await status.getByRole('button', { name: 'Download' }).count(), 1);
    assert.doesNotMatch(await item.textContent(), /Checking/);
    assert.match(await other.textContent(), /Ready/);
    // Choosing another app and back still shows what was read.
    await chooseApp(page, 'exitscapsule');
    await chooseApp(page, 'downloadcapsule');
    await status.getByText('Downloads when first opened · about 12 MB').waitFor({ timeout: 2_000 });
    // So do the storage rows, one per app.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Storage/ }).click();
    for (const id of ['testcapsule', 'exitscapsule', 'downloadcapsule']) {
      const row = page.getByTestId(`storage-row-${id}`);
      await row.waitFor();
      assert.doesNotMatch(await row.textContent(), /Checking/, id);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('keeps an app page without projects without one through a focus', async () => {
    const { context, page, problems } = await openPage();
    await chooseApp(page, 'exitscapsule');
    const empty = page.getByRole('heading', { name: /^Start a new .+ project$/ });
    await empty.waitFor();
    const heading = await empty.textContent();

    await focusWindow(page);
    assert.equal(await page.getByTestId('project-page').count(), 0, 'no project is chosen for the app page');
    assert.equal(await page.getByRole('heading', { name: heading }).count(), 1);
    assert.equal(await page.getByRole('option', { selected: true }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('ends a status read that never answers in "Check on first open", with its action', async () => {
    const { context, page, problems } = await openPage({ hold: 'GetCapsuleStatus' });
    const item = await chooseApp(page, 'exitscapsule');
    const status = page.getByTestId('app-status');
    await item.getByText('Check on first open').waitFor({ timeout: 20_000 });
    await status.getByRole('button', { name: 'Download' }).waitFor({ timeout: 5_000 });
    assert.match(await status.textContent(), /Downloads when first opened/);
    // Every other app the status reads held ends the same way.
    await chooseApp(page, 'downloadcapsule');
    await status.getByText('Downloads when first opened · about 12 MB').waitFor({ timeout: 20_000 });
    assert.equal(await page.getByTestId('app-rail').getByText('Checking availability').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
