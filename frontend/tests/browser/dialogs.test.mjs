// The page's own file dialogs, drops and opens in the browser: every choice
// is made in the page's file chooser over this computer's folders (a home
// folder of the test's own), dropped files reach Tavrel through the bridge,
// and a desktop that cannot open something gets a clear message.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { callTavrel, launchBrowser, openHomePage, pageIdle, projectRecords, screenshotPath, startTavrel, waitFor } from './tavrel.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const idle = pageIdle;

// A fresh page on the home view.
const openHome = (tavrel, options = {}) => openHomePage(browser.browser, tavrel, options);

async function noError(page) {
  const line = page.getByTestId('error-line');
  if ((await line.count()) > 0) assert.fail(`the page shows an error: ${await line.textContent()}`);
}

// The chooser with its title, once its folder is listed.
async function chooser(page, title) {
  const dialog = page.getByTestId('file-chooser');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), title);
  await dialog.getByRole('listbox').waitFor();
  return dialog;
}

const row = (dialog, name) => dialog.getByRole('option', { name: new RegExp(`^${name.replace(/[.()]/g, '\\$&')}`) });

async function fileNames(tavrel, projectId) {
  const files = await callTavrel(tavrel, 'ListProjectFiles', [projectId]);
  return [...new Set(files.filter((f) => !f.isDirectory && !['logs', 'session-traces'].includes(f.area)).map((f) => f.name))].sort();
}

describe('file dialogs, drops and opens in the browser', () => {
  let tavrel;
  let home;
  let tmp;
  before(async () => {
    home = fs.mkdtempSync('/tmp/tavrel-dialogs-home-');
    tmp = fs.mkdtempSync('/tmp/tavrel-dialogs-tmp-');
    for (const d of ['Desktop', 'Documents', 'Downloads', 'Documents/letters']) fs.mkdirSync(path.join(home, d), { recursive: true });
    fs.writeFileSync(path.join(home, 'Documents/notes.txt'), 'Meeting notes\n');
    fs.writeFileSync(path.join(home, 'Documents/letters/one.txt'), 'first letter\n');
    fs.writeFileSync(path.join(home, 'Documents/letters/two.md'), '# second letter\n');
    fs.writeFileSync(path.join(home, 'Documents/.hidden-note.txt'), 'secret\n');
    fs.mkdirSync(path.join(home, 'Documents/locked'));
    fs.chmodSync(path.join(home, 'Documents/locked'), 0);
    tavrel = await startTavrel({
      settings: { appearance: 'brannoc-dark', welcomeDone: true },
      env: { HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config'), DISPLAY: '', WAYLAND_DISPLAY: '' },
    });
  });
  after(async () => {
    await tavrel?.stop();
    fs.chmodSync(path.join(home, 'Documents/locked'), 0o700);
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('makes, adds to, exports, imports and bundles projects through the page chooser; cancel changes nothing', async () => {
    const { context, page, problems } = await openHome(tavrel);

    // From a file…: the chooser starts at home; the path field and the keyboard reach the file.
    await page.getByRole('button', { name: 'Start a new project' }).click();
    await page.getByRole('menuitem', { name: 'From a file on this computer…' }).click();
    let dialog = await chooser(page, 'Open a file in Tavrel');
    await row(dialog, 'Documents').waitFor();
    // The projects folder is a place once it exists.
    assert.equal(await dialog.getByRole('navigation', { name: 'Places' }).getByRole('button').allTextContents().then((t) => t.join(',')),
      'Home,Desktop,Documents,Downloads');
    await dialog.getByLabel('Folder or file path').fill(path.join(home, 'Documents'));
    await dialog.getByLabel('Folder or file path').press('Enter');
    await row(dialog, 'notes.txt').waitFor();
    assert.equal(await row(dialog, '.hidden-note.txt').count(), 0, 'hidden files stay hidden');
    await dialog.getByLabel('Show hidden files').check();
    await row(dialog, '.hidden-note.txt').waitFor();
    await dialog.getByLabel('Show hidden files').uncheck();
    await row(dialog, '.hidden-note.txt').waitFor({ state: 'detached' });
    await page.waitForTimeout(250);
    await page.screenshot({ path: screenshotPath('dialogs-open-file.png') });
    // Folders come first (letters, locked), then notes.txt.
    const list = dialog.getByRole('listbox');
    await list.focus();
    for (let i = 0; i < 3; i++) await list.press('ArrowDown');
    assert.equal(await dialog.locator('[role="option"][aria-selected="true"]').getAttribute('data-name'), 'notes.txt');
    await list.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await idle(page);
    await noError(page);
    const made = await waitFor(() => projectRecords(tavrel).find((p) => p.record.origin === 'file'), 'the project from notes.txt');
    assert.match(made.record.sourceFile || '', /notes\.txt$/);
    const id = made.record.id;
    const before = await fileNames(tavrel, id);
    assert.ok(before.includes('notes.txt'), before.join(','));

    // Add files…: two files chosen together, with ctrl.
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Add files…' }).click();
    dialog = await chooser(page, 'Import a file into this project');
    await row(dialog, 'letters').dblclick();
    await row(dialog, 'one.txt').click();
    await row(dialog, 'two.md').click({ modifiers: ['Control'] });
    await page.screenshot({ path: screenshotPath('dialogs-add-files.png') });
    await dialog.getByRole('button', { name: 'Add' }).click();
    await dialog.waitFor({ state: 'detached' });
    await idle(page);
    await noError(page);
    const added = await waitFor(async () => {
      const names = await fileNames(tavrel, id);
      return names.includes('one.txt') && names.includes('two.md') && names;
    }, 'the two added files');
    assert.equal(added.length, before.length + 2);

    // Cancel changes nothing, by the button and by Escape.
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Add files…' }).click();
    dialog = await chooser(page, 'Import a file into this project');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Export…' }).click();
    dialog = await chooser(page, 'Export Tavrel project');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await idle(page);
    await noError(page);
    assert.deepEqual(await fileNames(tavrel, id), added);
    assert.equal(projectRecords(tavrel).length, 1);
    assert.deepEqual(fs.readdirSync(path.join(home, 'Documents')).filter((n) => n.endsWith('.zip')), []);

    // Export…: saved in Documents under the offered name; a second export asks before replacing.
    const zipName = `${made.record.name}.zip`;
    for (const again of [false, true]) {
      await page.getByRole('button', { name: 'More actions' }).click();
      await page.getByRole('menuitem', { name: 'Export…' }).click();
      dialog = await chooser(page, 'Export Tavrel project');
      assert.equal(await dialog.getByLabel('Name').inputValue(), zipName);
      await dialog.getByRole('navigation', { name: 'Places' }).getByRole('button', { name: 'Documents' }).click();
      await row(dialog, 'notes.txt').waitFor();
      await dialog.getByRole('button', { name: 'Save' }).click();
      if (again) {
        const confirm = page.getByTestId('confirm-dialog');
        await confirm.waitFor();
        assert.equal(await confirm.locator('h2').textContent(), `Replace ${zipName}?`);
        await page.waitForTimeout(200);
        await page.screenshot({ path: screenshotPath('dialogs-replace.png') });
        await confirm.getByRole('button', { name: 'Replace' }).click();
      }
      await page.getByText(`Exported ${made.record.name}.`).waitFor();
      await idle(page);
    }
    const zip = path.join(home, 'Documents', zipName);
    const exported = JSON.parse(execFileSync('unzip', ['-p', zip, 'project.json'], { encoding: 'utf8' }));
    assert.equal(exported.name, made.record.name);

    // Import… of that zip makes its copy; the filter shows only archives.
    await page.getByRole('button', { name: /^Start a new/ }).click();
    await page.getByRole('menuitem', { name: 'Import a Tavrel project…' }).click();
    dialog = await chooser(page, 'Import Tavrel project');
    await row(dialog, zipName).waitFor();
    assert.equal(await row(dialog, 'notes.txt').count(), 0, 'the filter hides other files');
    await row(dialog, zipName).click();
    await dialog.getByRole('button', { name: 'Import' }).click();
    await page.getByText('Project imported.').waitFor();
    await idle(page);
    await noError(page);
    const copies = projectRecords(tavrel).filter((p) => p.record.name.startsWith(made.record.name));
    assert.equal(copies.length, 2, copies.map((p) => p.record.name).join(','));

    // A support bundle saved in Downloads.
    await page.getByRole('option', { name: new RegExp(`^${made.record.name}`) }).first().click();
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Export a support bundle…' }).click();
    dialog = await chooser(page, 'Export Tavrel support bundle');
    await dialog.getByRole('navigation', { name: 'Places' }).getByRole('button', { name: 'Downloads' }).click();
    await dialog.getByText('Nothing to choose here.').waitFor();
    const bundleName = await dialog.getByLabel('Name').inputValue();
    assert.match(bundleName, /-support\.zip$/);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Support bundle exported.').waitFor();
    assert.ok(fs.statSync(path.join(home, 'Downloads', bundleName)).size > 0);
    await page.screenshot({ path: screenshotPath('dialogs-after-exports.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('a file chosen on a reloaded page becomes a project that page shows', async () => {
    const { context, page, problems } = await openHome(tavrel);
    await page.getByRole('button', { name: /^Start a new/ }).click();
    await page.getByRole('menuitem', { name: 'From a file on this computer…' }).click();
    await chooser(page, 'Open a file in Tavrel');
    // The window reloads while the dialog is up; the dialog comes back.
    await page.reload();
    await page.getByTestId('home-view').waitFor();
    const dialog = await chooser(page, 'Open a file in Tavrel');
    await dialog.getByLabel('Folder or file path').fill(path.join(home, 'Documents/letters/two.md'));
    await dialog.getByLabel('Folder or file path').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const made = await waitFor(() => projectRecords(tavrel).find((p) => /two\.md$/.test(p.record.sourceFile || '')), 'the project from two.md');
    // The page shows it without another reload, chosen, with the notice
    // the dialog gives on a page that was not reloaded.
    const option = page.getByRole('option', { name: new RegExp(`^${made.record.name}`) });
    await option.waitFor({ timeout: 15_000 });
    await page.getByTestId('project-page').getByRole('heading', { name: made.record.name }).waitFor({ timeout: 2_000 });
    assert.equal(await option.getAttribute('aria-selected'), 'true');
    const notice = await page.getByTestId('notice-line').textContent();
    assert.match(notice, made.record.capsuleRouting?.reason === 'source-file-inferred' ? /^Opened two\.md in .+\.$/ : /^File opened\.$/);
    await noError(page);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('shows an unreadable folder\'s error in the dialog', async () => {
    const { context, page } = await openHome(tavrel, { colorScheme: 'light' });
    await page.getByRole('button', { name: /^Start a new/ }).click();
    await page.getByRole('menuitem', { name: 'Import a session folder…' }).click();
    const dialog = await chooser(page, 'Import Tavrel session folder');
    await dialog.getByRole('navigation', { name: 'Places' }).getByRole('button', { name: 'Documents' }).click();
    await row(dialog, 'locked').dblclick();
    const error = dialog.getByTestId('file-chooser-error');
    await error.waitFor();
    assert.equal(await error.textContent(), `Tavrel can't read ${path.join(home, 'Documents/locked')}: permission denied`);
    // A path that is no folder says so too.
    await dialog.getByLabel('Folder or file path').fill(path.join(home, 'Documents/missing'));
    await dialog.getByLabel('Folder or file path').press('Enter');
    await dialog.getByText(`There is nothing at ${path.join(home, 'Documents/missing')}.`).waitFor();
    await dialog.getByLabel('Folder or file path').fill(path.join(home, 'Documents/locked'));
    await dialog.getByLabel('Folder or file path').press('Enter');
    await error.getByText(/can't read/).waitFor();
    await page.screenshot({ path: screenshotPath('dialogs-unreadable.png') });
    const count = projectRecords(tavrel).length;
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await idle(page);
    assert.equal(projectRecords(tavrel).length, count);
    await context.close();
  });

  it('takes two dropped files into a new project and removes its copies', async () => {
    const { context, page } = await openHome(tavrel);
    const earlier = projectRecords(tavrel).map((p) => p.record.id);
    const data = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['one dropped line\n'], '../dropped-a.txt', { type: 'text/plain' }));
      dt.items.add(new File(['# two\n'], 'dropped-b.md', { type: 'text/markdown' }));
      return dt;
    });
    await page.dispatchEvent('[data-testid="home-view"]', 'dragover', { dataTransfer: data });
    await page.dispatchEvent('[data-testid="home-view"]', 'drop', { dataTransfer: data });
    const made = await waitFor(() => projectRecords(tavrel).find((p) => !earlier.includes(p.record.id)), 'the project from the drop');
    await idle(page);
    await noError(page);
    const names = await waitFor(async () => {
      const n = await fileNames(tavrel, made.record.id);
      return n.includes('dropped-a.txt') && n.includes('dropped-b.md') && n;
    }, 'both dropped files in the project');
    assert.ok(names.every((n) => !n.includes('/')));
    // The private copies are gone once the drop has been handled.
    const drops = fs.readdirSync(tmp).filter((n) => n.startsWith('tavrel-drops-'));
    assert.equal(drops.length, 1);
    assert.equal((fs.statSync(path.join(tmp, drops[0])).mode & 0o777), 0o700);
    await waitFor(() => fs.readdirSync(path.join(tmp, drops[0])).length === 0, 'the copies to go');
    await page.screenshot({ path: screenshotPath('dialogs-drop.png') });
    await context.close();
  });

  it('says clearly that there is no desktop to show a project folder in', async () => {
    const { context, page } = await openHome(tavrel);
    const project = projectRecords(tavrel)[0];
    await page.getByRole('option', { name: new RegExp(`^${project.record.name}`) }).first().click();
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Show project folder' }).click();
    const line = page.getByTestId('error-line');
    await line.waitFor();
    const text = await line.textContent();
    assert.match(text, /There is no desktop to show the folder in; it is at \/.+\./);
    assert.doesNotMatch(text, /xdg-open|www-browser|no method/);
    await page.screenshot({ path: screenshotPath('dialogs-no-desktop.png') });
    await context.close();
  });

  it('shows what happened in a failed launch in the page, with the log to download', async () => {
    const { context, page } = await openHome(tavrel, { acceptDownloads: true });
    const project = projectRecords(tavrel)[0];
    await page.getByRole('option', { name: new RegExp(`^${project.record.name}`) }).first().click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    // This computer has no runtime for the app, so the launch fails.
    await page.getByRole('button', { name: 'What went wrong' }).waitFor({ timeout: 60_000 });
    await page.getByRole('button', { name: 'What went wrong' }).click();
    await page.getByRole('menuitem', { name: 'Show what happened' }).click();
    const offer = page.getByTestId('file-offer');
    await offer.waitFor();
    assert.match(await offer.textContent(), /This computer has no app that opens .+\.jsonl\./);
    const shown = offer.getByTestId('file-offer-text');
    await shown.getByText(/"kind"/).first().waitFor();
    await page.waitForTimeout(250); // the dialog's fade-in
    await page.screenshot({ path: screenshotPath('dialogs-show-what-happened.png') });
    const [download] = await Promise.all([page.waitForEvent('download'), offer.getByRole('button', { name: 'Download' }).click()]);
    assert.match(download.suggestedFilename(), /\.jsonl$/);
    await offer.getByRole('button', { name: 'Close' }).click();
    await offer.waitFor({ state: 'detached' });
    await context.close();
  });
});
