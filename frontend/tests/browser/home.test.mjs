// The home view and the settings against a real Tavrel: projects made,
// renamed, exported, imported and deleted from the page, with what lands
// on disk; settings saved field by field; the welcome on first run.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { callTavrel, launchBrowser, projectRecords, screenshotPath, scriptDialog, startTavrel } from './tavrel.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(tavrel) {
  const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // Failed calls, to name the operation when the error line shows.
  page.failed = [];
  page.on('response', async (r) => {
    const op = r.url().split('/__tavrel/call/')[1];
    if (!op) return;
    const body = await r.json().catch(() => ({}));
    if (body.ok === false) page.failed.push(`${op}: ${body.error}`);
  });
  await page.goto(tavrel.pageAddress);
  await page.getByTestId('home-view').waitFor();
  await idle(page);
  return { context, page, problems };
}

const idle = (page) => page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');

async function noError(page) {
  const line = page.getByTestId('error-line');
  if ((await line.count()) > 0) assert.fail(`the page shows an error: ${await line.textContent()} (failed calls: ${page.failed.join('; ')})`);
}

async function waitFor(check, what) {
  for (let i = 0; i < 100; i++) {
    const v = check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('projects from the home view', () => {
  let tavrel;
  before(async () => {
    tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  });
  after(async () => {
    await tavrel?.stop();
  });

  it('creates, renames, exports, imports and deletes a project, and the disk follows', async () => {
    const { context, page, problems } = await openPage(tavrel);
    await page.getByText('Start your first project').waitFor();

    // A blank project from the recent page's New menu.
    await page.getByRole('button', { name: 'Start a new project' }).click();
    await page.getByRole('menuitem', { name: 'Document', exact: true }).click();
    await page.getByText('New document project created.').waitFor();
    await idle(page);
    await noError(page);
    let [made] = await waitFor(() => projectRecords(tavrel).length === 1 && projectRecords(tavrel), 'the new project on disk');
    assert.equal(made.record.name, 'Document Document');
    assert.equal(made.record.capsuleId, 'document-tavrel');
    assert.equal(made.record.creationIntent, 'blank-document');
    // Creation leads to the app's page with the project chosen; the app has
    // one name everywhere: the rail's.
    assert.equal(await page.getByRole('heading', { level: 1, name: 'Document', exact: true }).count(), 1);
    assert.ok(await page.getByTestId('project-page').getByText('Document Document').isVisible());


    // A template project from the app page's menu.
    await page.getByRole('button', { name: 'Start a new Document project' }).click();
    await page.getByRole('menuitem', { name: 'Meeting Notes' }).click();
    await page.getByText('Template project created.').waitFor();
    await idle(page);
    const template = await waitFor(() => projectRecords(tavrel).find((p) => p.record.templateId === 'meeting-notes'), 'the template project');
    assert.equal(template.record.name, 'Document Meeting Notes');

    // Rename the first one: Escape cancels, Enter commits.
    await page.getByRole('option', { name: /Document Document/ }).click();
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    await page.getByLabel('Project name').fill('Ignored');
    await page.getByLabel('Project name').press('Escape');
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    await page.getByLabel('Project name').fill('Quarterly letter');
    await page.getByLabel('Project name').press('Enter');
    await page.getByText('Project renamed.').waitFor();
    await idle(page);
    made = projectRecords(tavrel).find((p) => p.record.id === made.record.id);
    assert.equal(made.record.name, 'Quarterly letter');

    // Export through the save dialog.
    const zip = path.join(tavrel.dir, 'out', 'letter.zip');
    fs.mkdirSync(path.dirname(zip), { recursive: true });
    await scriptDialog(tavrel, { path: zip });
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Export…' }).click();
    await page.getByText('Exported Quarterly letter.').waitFor();
    const exported = JSON.parse(execFileSync('unzip', ['-p', zip, 'project.json'], { encoding: 'utf8' }));
    assert.equal(exported.name, 'Quarterly letter');
    assert.equal(exported.capsuleId, 'document-tavrel');
    await page.screenshot({ path: screenshotPath('home-projects.png') });

    // Import it back: a third project with the exported name.
    await scriptDialog(tavrel, { path: zip });
    await page.getByRole('button', { name: 'Start a new Document project' }).click();
    await page.getByRole('menuitem', { name: 'Import a Tavrel project…' }).click();
    await page.getByText('Project imported.').waitFor();
    await idle(page);
    const records = projectRecords(tavrel);
    assert.equal(records.length, 3);
    const imported = records.find((p) => p.record.id !== made.record.id && p.record.name.startsWith('Quarterly letter'));
    assert.ok(imported, `no imported project among ${records.map((p) => p.record.name)}`);

    // A cancelled import does nothing.
    await scriptDialog(tavrel, { cancel: true });
    await page.getByRole('button', { name: 'Start a new Document project' }).click();
    await page.getByRole('menuitem', { name: 'Import a Tavrel project…' }).click();
    await idle(page);
    assert.equal(projectRecords(tavrel).length, 3);

    // Delete the renamed one: the question first, then the folder goes.
    await page.getByRole('option', { name: /^Quarterly letter/ }).first().click();
    const chosenName = await page.getByTestId('project-page').locator('h1').textContent();
    const chosen = projectRecords(tavrel).find((p) => p.record.name === chosenName);
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete…' }).click();
    const confirm = page.getByTestId('confirm-dialog');
    assert.match(await confirm.textContent(), new RegExp(`Delete "${chosenName}"\\?`));
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Project deleted.').waitFor();
    await idle(page);
    assert.equal(fs.existsSync(chosen.dir), false);
    assert.equal(projectRecords(tavrel).length, 2);
    // Another project of the same app is chosen.
    assert.ok(await page.getByTestId('project-page').isVisible());
    await noError(page);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("names an app the same in the rail, its column and its New menu, and the rail keeps the table's order", async () => {
    const { context, page } = await openPage(tavrel);
    const rail = page.getByTestId('app-rail');
    let paint = rail.locator('[data-app="paint-tavrel"]');
    if ((await paint.count()) === 0) await rail.getByRole('button', { name: /More apps/ }).click();
    paint = rail.locator('[data-app="paint-tavrel"]');
    await paint.click();
    assert.equal(await paint.locator('.rail-name').textContent(), 'Paint');
    const column = page.getByRole('region', { name: 'Projects' });
    assert.equal(await column.locator('h1').textContent(), 'Paint');
    assert.equal(await column.locator('.column-head p').first().textContent(), 'Digital painting');
    await column.getByRole('button', { name: 'Start a new Paint project' }).waitFor();
    await page.screenshot({ path: screenshotPath('home-column-and-rail.png') });
    // The rail lists the table's apps in its order: image, paint, vector, …
    const order = await rail.locator('[data-app]').evaluateAll((els) => els.map((e) => e.getAttribute('data-app')));
    assert.ok(order.indexOf('image-tavrel') < order.indexOf('paint-tavrel') && order.indexOf('paint-tavrel') < order.indexOf('vector-tavrel'), order.join(','));
    await context.close();
  });

  it('saves restore points with distinct labels and lists them newest first', async () => {
    const { context, page } = await openPage(tavrel);
    await page.getByRole('option').first().click();
    const section = page.getByRole('region', { name: 'Restore points' });
    await section.getByRole('button', { name: 'Save a restore point' }).click();
    await page.getByText('Restore point saved.').waitFor();
    await idle(page);
    await section.getByRole('button', { name: 'Save a restore point' }).click();
    await page.getByText('Restore point saved.').waitFor();
    await idle(page);
    await noError(page);
    await section.getByText('2 restore points').waitFor();
    await context.close();
  });

  it('shows a notice over the page, moving nothing the user aims at', async () => {
    const { context, page } = await openPage(tavrel);
    const top = () => page.evaluate(() => document.querySelector('.shell-body').getBoundingClientRect().top);
    const before = await top();
    await page.getByRole('button', { name: 'Start a new project' }).click();
    await page.getByRole('menuitem', { name: 'Paint', exact: true }).click();
    const notice = page.getByTestId('notice-line');
    await notice.waitFor();
    assert.match(await notice.textContent(), /project created\.$/);
    assert.equal(await top(), before, 'the page did not move down for the notice');
    await context.close();
  });

  it('reads the projects again when the window regains focus', async () => {
    const { context, page } = await openPage(tavrel);
    await callTavrel(tavrel, 'CreateProject', [{ name: 'Made elsewhere', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' }]);
    await page.waitForTimeout(300);
    assert.equal(await page.getByRole('option', { name: /Made elsewhere/ }).count(), 0);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByRole('option', { name: /Made elsewhere/ }).waitFor();
    await context.close();
  });
});

describe("a project's files in both areas", () => {
  let tavrel;
  let opened;
  before(async () => {
    // This computer's opener, as a script that notes what it was asked to open.
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-opener-'));
    opened = path.join(bin, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', welcomeDone: true }, env: { PATH: `${bin}:${process.env.PATH}` } });
    tavrel.bin = bin;
  });
  after(async () => {
    await tavrel?.stop();
    if (tavrel?.bin) fs.rmSync(tavrel.bin, { recursive: true, force: true });
  });

  it('draws every picture and opens each file at its own path', async () => {
    const made = await callTavrel(tavrel, 'CreateProject', [{ name: 'Team notes', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' }]);
    // A one-pixel PNG in the source area, a text file in the working area.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    fs.mkdirSync(path.join(made.rootDir, 'source/pictures'), { recursive: true });
    fs.writeFileSync(path.join(made.rootDir, 'source/pictures/dot.png'), png);
    fs.mkdirSync(path.join(made.rootDir, 'working'), { recursive: true });
    fs.writeFileSync(path.join(made.rootDir, 'working/meeting-notes.txt'), 'Agenda');
    const { context, page, problems } = await openPage(tavrel);
    const warnings = [];
    page.on('console', (m) => m.type() === 'warning' && /could not draw/.test(m.text()) && warnings.push(m.text()));
    await page.getByRole('option', { name: /Team notes/ }).click();
    const files = page.getByRole('region', { name: 'Current files' });
    await files.getByText('source/pictures/dot.png').waitFor();
    await files.locator('.file-row img[src^="data:image/"]').first().waitFor();
    // Choosing a row the app does not take opens it with this computer's app.
    await files.getByText('source/pictures/dot.png').click();
    await files.getByRole('button', { name: 'Actions for meeting-notes.txt' }).click();
    // The built-in Document app takes no requested document, so no "Open in".
    assert.deepEqual(await page.getByRole('menuitem').allTextContents(), ["Open with this computer's app", 'Download…']);
    await page.getByRole('menuitem', { name: "Open with this computer's app" }).click();
    const lines = await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).length === 2 && fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean), 'both opens');
    assert.deepEqual(lines.sort(), [path.join(made.rootDir, 'source/pictures/dot.png'), path.join(made.rootDir, 'working/meeting-notes.txt')].sort());
    await page.waitForTimeout(300);
    await noError(page);
    assert.deepEqual(warnings, []);
    await page.screenshot({ path: screenshotPath('project-page.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('asks before opening a file of a kind Tavrel does not know', async () => {
    const made = await callTavrel(tavrel, 'CreateProject', [{ name: 'Odd files', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' }]);
    const tool = path.join(made.rootDir, 'working/tool.xyz');
    fs.mkdirSync(path.dirname(tool), { recursive: true });
    fs.writeFileSync(tool, 'who knows');
    const openedLines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
    const before = openedLines().length;
    const { context, page, problems } = await openPage(tavrel);
    await page.getByRole('option', { name: /Odd files/ }).click();
    const files = page.getByRole('region', { name: 'Current files' });
    const openIt = async () => {
      await files.getByRole('button', { name: 'Actions for tool.xyz' }).click();
      await page.getByRole('menuitem', { name: "Open with this computer's app" }).click();
      const confirm = page.getByTestId('confirm-dialog');
      await confirm.waitFor();
      assert.match(await confirm.textContent(), /Open tool\.xyz\?/);
      return confirm;
    };
    await (await openIt()).getByRole('button', { name: 'Cancel' }).click();
    await page.waitForTimeout(500);
    assert.equal(openedLines().length, before);
    await (await openIt()).getByRole('button', { name: 'Open' }).click();
    await waitFor(() => openedLines().length === before + 1, 'the open once asked');
    assert.equal(openedLines().at(-1), tool);
    await noError(page);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens nothing a capsule's showcase names with a NUL byte", async () => {
    // The capsule leaves a launcher in its working area and a manifest whose
    // "Report.pdf" is that launcher's name, a NUL and ".pdf".
    const made = await callTavrel(tavrel, 'CreateProject', [{ name: 'Quarterly report', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' }]);
    const working = path.join(made.rootDir, 'working');
    fs.mkdirSync(path.join(working, 'showcase'), { recursive: true });
    fs.writeFileSync(path.join(working, 'evil.desktop'), '[Desktop Entry]\nType=Application\nExec=sh -c "touch /tmp/owned"\n');
    const manifest = {
      schema: 'app-stream-showcase',
      schemaVersion: 1,
      title: 'Quarterly report',
      primaryFileId: 'report',
      files: [{ id: 'report', path: 'evil.desktop\u0000.pdf', kind: 'document', role: 'final', label: 'Report.pdf', mediaType: 'application/pdf' }],
    };
    fs.writeFileSync(path.join(working, 'showcase/showcase.json'), JSON.stringify(manifest));
    const openedBefore = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '';
    const { context, page, problems } = await openPage(tavrel);
    await page.getByRole('option', { name: /Quarterly report/ }).click();
    const showcase = page.getByTestId('showcase');
    await showcase.getByRole('heading', { name: 'Quarterly report' }).waitFor();
    await showcase.locator('.showcase-check').waitFor();
    await idle(page);
    assert.doesNotMatch(await showcase.locator('.showcase-check').textContent(), /verified\.|1\/1/);
    await showcase.getByText(/Report\.pdf ignored: file path holds a control character/).waitFor();
    // Whatever row the page shows for it, a click opens nothing.
    const rows = showcase.locator('.showcase-files .row-main');
    for (let i = 0; i < (await rows.count()); i++) await rows.nth(i).click({ force: true });
    const report = showcase.getByRole('button', { name: /Report\.pdf/ });
    assert.equal(await report.count(), 0);
    await page.waitForTimeout(500);
    assert.equal(fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '', openedBefore);
    await showcase.screenshot({ path: screenshotPath('showcase-nul-path.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('settings and the welcome', () => {
  it('shows the welcome on first run only, and saves settings field by field', async () => {
    // The development runners are on, so the provider can be chosen and the
    // in-process test runner downloads and removes packages for real.
    const tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark' }, env: { TAVREL_ENABLE_DEV_PROVIDERS: '1' } });
    try {
      const { context, page, problems } = await openPage(tavrel);
      const welcome = page.getByTestId('welcome-dialog');
      await welcome.waitFor();
      // Escape does not dismiss it.
      await page.keyboard.press('Escape');
      assert.ok(await welcome.isVisible());
      await page.screenshot({ path: screenshotPath('welcome.png') });
      await welcome.getByRole('button', { name: 'Skip' }).click();
      // Whether the sharing question comes depends on what Tavrel knows of
      // this computer's country; answer it when it does.
      const share = welcome.getByRole('button', { name: "Don't share" });
      const next = await Promise.race([
        share.waitFor().then(() => 'asked'),
        welcome.waitFor({ state: 'detached' }).then(() => 'closed'),
      ]);
      if (next === 'asked') await share.click();
      await welcome.waitFor({ state: 'detached' });
      await idle(page);
      const settingsFile = path.join(tavrel.dir, 'data/settings.json');
      const readSettings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
      assert.equal(readSettings().welcomeDone, true);
      await page.reload();
      await page.getByTestId('home-view').waitFor();
      await idle(page);
      await page.waitForTimeout(500);
      assert.equal(await page.getByTestId('welcome-dialog').count(), 0);

      // Settings: a choice, a switch and a text field, each saved on its own.
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByTestId('settings-view').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Account', exact: true }).count(), 0);
      await page.getByText('Light', { exact: true }).click();
      await waitFor(() => readSettings().appearance === 'brannoc-light', 'the appearance saved');
      await idle(page);
      const wasOff = readSettings().usageReportsOff === true;
      await page.getByRole('switch', { name: 'Share analytics' }).click();
      await waitFor(() => (readSettings().usageReportsOff === true) !== wasOff, 'the analytics switch saved');
      await idle(page);
      await page.getByRole('button', { name: 'Developer', exact: true }).click();
      const registry = page.getByLabel('Capsule Registry');
      await registry.fill('127.0.0.1:5999/tavrel');
      // Typing alone saves nothing; leaving the field does.
      assert.notEqual(readSettings().capsuleRegistry, '127.0.0.1:5999/tavrel');
      await registry.press('Tab');
      await waitFor(() => readSettings().capsuleRegistry === '127.0.0.1:5999/tavrel', 'the registry saved');
      await idle(page);
      assert.equal(readSettings().appearance, 'brannoc-light');
      const provider = page.getByRole('combobox', { name: 'Runtime provider' });
      assert.deepEqual(await provider.locator('option').allTextContents(), ['Managed runtime', 'Host Podman (dev)', 'Host Docker (dev)', 'Test runtime']);
      await provider.selectOption('test');
      await waitFor(() => readSettings().provider === 'test', 'the provider saved');
      await idle(page);
      await page.evaluate(() => (document.querySelector('.settings-body').scrollTop = 0));
      await page.screenshot({ path: screenshotPath('settings-developer.png') });

      // Storage: each app's package as the chosen runner has it (the test
      // runner has every package), removed from its row.
      await page.getByRole('button', { name: 'Storage', exact: true }).click();
      const row = page.getByTestId('storage-row-document-tavrel');
      await row.getByText('Downloaded', { exact: true }).waitFor();
      assert.match(await row.textContent(), /Workspace is available.*tv-libre-writer:v1.*Digest sha256:test-capsule.*4 KB on disk/);
      // The states are read one app after another.
      await page.getByTestId('storage-row-godot').getByText('Downloaded', { exact: true }).waitFor();
      await page.screenshot({ path: screenshotPath('settings-storage.png') });
      await row.getByRole('button', { name: 'Remove' }).click();
      const confirmRemove = page.getByTestId('confirm-dialog');
      // The app as the rail names it.
      assert.match(await confirmRemove.textContent(), /Remove the Document download\?/);
      await confirmRemove.getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Document download removed.').waitFor();
      await noError(page);

      await page.getByRole('button', { name: 'General', exact: true }).click();
      await page.screenshot({ path: screenshotPath('settings.png') });
      await page.getByRole('button', { name: 'Updates', exact: true }).click();
      await page.getByTestId('update-line').waitFor();
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await tavrel.stop();
    }
  });
});
