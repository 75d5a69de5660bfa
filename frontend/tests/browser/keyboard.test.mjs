// The page with the keyboard alone, against a real Tavrel with no desktop
// to open files with: a menu takes the focus the first time it opens, a
// dialog takes it (also when its marked control starts disabled), keeps Tab
// inside and gives it back, and a dangerous question starts on its safe
// choice.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openHomePage, projectRecords, screenshotPath, startTavrel } from './tavrel.mjs';

// What has the focus: its role, its name, and the test id of the dialog it
// is in.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      role: el?.getAttribute('role') || el?.tagName.toLowerCase() || '',
      name: (el?.getAttribute('aria-label') || el?.textContent || '').trim(),
      dialog: el?.closest('[role="dialog"]')?.getAttribute('data-testid') || '',
    };
  });

// "Open with this computer's app" from a file row's menu.
async function openOnComputer(page, name) {
  await page.getByRole('region', { name: 'Current files' }).getByRole('button', { name: `Actions for ${name}` }).click();
  await page.getByRole('menuitem', { name: "Open with this computer's app" }).click();
}

describe('the keyboard', () => {
  let browser;
  let tavrel;
  let project;
  before(async () => {
    browser = await launchBrowser();
    tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', welcomeDone: true }, env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
    project = await tavrel.call('CreateProject', { name: 'Keys', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' });
    const working = path.join(project.rootDir, 'working');
    fs.mkdirSync(working, { recursive: true });
    fs.writeFileSync(path.join(working, 'report.pdf'), '%PDF-1.4\n%%EOF\n');
    fs.writeFileSync(path.join(working, 'tool.xyz'), 'who knows');
  });
  after(async () => {
    await tavrel?.stop();
    await browser?.close();
  });

  // The home view with the project chosen.
  async function openPage() {
    const { context, page, problems } = await openHomePage(browser.browser, tavrel);
    await page.getByRole('option', { name: /^Keys/ }).click();
    await page.getByRole('region', { name: 'Current files' }).getByText('report.pdf').waitFor();
    return { context, page, problems };
  }

  it('opens a menu onto its first item the first time, moves with the arrows and gives the focus back', async () => {
    const { context, page, problems } = await openPage();
    const trigger = page.getByRole('button', { name: 'More actions' });
    await trigger.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'More actions' });
    await menu.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
    const items = await menu.getByRole('menuitem').allTextContents();
    assert.equal((await focused(page)).name, items[0]);
    await page.screenshot({ path: screenshotPath('keyboard-menu.png') });
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused(page)).name, items[1]);
    await page.keyboard.press('End');
    assert.equal((await focused(page)).name, items.at(-1));
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal((await focused(page)).name, 'More actions');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('puts the focus in the dialog for a file no app opens, keeps Tab there and gives it back', async () => {
    const { context, page, problems } = await openPage();
    await openOnComputer(page, 'report.pdf');
    const offer = page.getByTestId('file-offer');
    await offer.waitFor();
    assert.equal((await focused(page)).dialog, 'file-offer', 'the dialog has the focus');
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      assert.equal((await focused(page)).dialog, 'file-offer', `Tab ${i + 1} stays in the dialog`);
    }
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page)).dialog, 'file-offer');
    await page.keyboard.press('Escape');
    await offer.waitFor({ state: 'detached' });
    assert.equal((await focused(page)).name, 'Actions for report.pdf');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('starts a dangerous question on its safe choice', async () => {
    const { context, page, problems } = await openPage();
    const confirm = page.getByTestId('confirm-dialog');
    // A file of a kind Tavrel does not know: Enter keeps it closed.
    await openOnComputer(page, 'tool.xyz');
    await confirm.waitFor();
    assert.deepEqual(await focused(page), { role: 'button', name: 'Cancel', dialog: 'confirm-dialog' });
    await page.keyboard.press('Enter');
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('error-line').count(), 0, 'nothing was opened');
    // Deleting the project: Enter keeps it.
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete…' }).click();
    await confirm.waitFor();
    assert.equal((await focused(page)).name, 'Cancel');
    await page.keyboard.press('Enter');
    await confirm.waitFor({ state: 'detached' });
    await page.waitForTimeout(300);
    assert.ok(projectRecords(tavrel).some((p) => p.record.id === project.id), 'the project is still there');
    assert.equal((await focused(page)).name, 'More actions');
    assert.deepEqual(problems, []);
    await context.close();
  });
});
