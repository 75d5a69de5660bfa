// Home with apps open, against a real Tavrel whose apps run on the "test"
// runner: the view and the chosen project stay the user's across state
// reads; "Open in" offers only files the app can open; one launch runs at a
// time; a handoff row opens its own trace file; the runtime's state is read
// for the chosen app.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { catalogTool, holdAnswers, launchBrowser, projectRecords, recordCalls, screenshotPath, startTavrel, waitFor } from './tavrel.mjs';

const skip = fs.existsSync(catalogTool) ? false : 'the test catalog tool is missing';

let browser;
let tavrel;
let opened;
let bin;

before(async () => {
  if (skip) return;
  // This computer's opener, as a script that notes what it was asked to open.
  bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-opener-'));
  opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  tavrel = await startTavrel({
    capsule: true,
    settings: { appearance: 'brannoc-dark', provider: 'test', welcomeDone: true },
    env: { PATH: `${bin}:${process.env.PATH}` },
  });
  browser = await launchBrowser();
});

after(async () => {
  await stopAll();
  await browser?.close();
  await tavrel?.stop();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
});

async function stopAll() {
  const state = await tavrel?.call('GetAppState').catch(() => undefined);
  for (const h of state?.activeSessions ?? []) await tavrel.call('StopSession', h.sessionId).catch(() => {});
}

const idle = (page) => page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');

async function openPage() {
  const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  recordCalls(page);
  await page.goto(tavrel.pageAddress);
  await idle(page);
  return { context, page, problems };
}

const newProject = (name) => tavrel.call('CreateProject', { name, origin: 'blank', capsuleId: 'testcapsule' });
const startApp = (project) => tavrel.call('StartSession', { projectId: project.id, capsuleId: 'testcapsule', provider: 'test' });

async function noError(page) {
  const line = page.getByTestId('error-line');
  if ((await line.count()) > 0) assert.fail(`the page shows an error: ${await line.textContent()}`);
}

describe('home with an app open', { skip }, () => {
  it('keeps home and the chosen project across a focus and a restore point, and reads the runtime for the chosen app', async (t) => {
    t.after(stopAll);
    const alpha = await newProject('Alpha');
    const beta = await newProject('Beta');
    await startApp(alpha);
    const { context, page, problems } = await openPage();
    // At the page's start the view turns to the running app.
    const alphaTab = page.getByRole('tab', { name: 'Alpha' });
    await alphaTab.waitFor();
    assert.equal(await alphaTab.getAttribute('aria-selected'), 'true');
    await waitFor(() => page.calls.find((c) => c.op === 'GetRuntimeStatus' && c.args[0] === 'testcapsule'), "the runtime's state for the chosen app");

    await page.getByTestId('home-tab').click();
    await page.getByTestId('home-view').waitFor();
    await page.getByRole('option', { name: /^Beta/ }).click();
    await page.getByTestId('project-page').getByRole('heading', { name: 'Beta' }).waitFor();
    const stillHome = async (after) => {
      assert.ok(await page.getByTestId('home-view').isVisible(), `home still shows after ${after}`);
      assert.equal(await page.getByTestId('home-tab').getAttribute('aria-selected'), 'true', `the home tab is current after ${after}`);
      assert.equal(await page.getByRole('option', { name: /^Beta/ }).getAttribute('aria-selected'), 'true', `Beta is still chosen after ${after}`);
      assert.equal(await page.getByTestId('project-page').locator('h1').textContent(), 'Beta');
    };

    const reads = page.calls.filter((c) => c.op === 'GetAppState').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitFor(() => page.calls.filter((c) => c.op === 'GetAppState').length > reads, 'the state read on focus');
    await idle(page);
    await page.waitForTimeout(300);
    await stillHome('a focus');

    await page.getByRole('region', { name: 'Restore points' }).getByRole('button', { name: 'Save a restore point' }).click();
    await page.getByText('Restore point saved.').waitFor();
    await idle(page);
    await stillHome('a restore point');
    await noError(page);
    await page.screenshot({ path: screenshotPath('home-app-open.png') });

    // Another app chosen in the rail: the runtime's state is read for it.
    const other = page.getByTestId('app-rail').locator('[data-app="exitscapsule"]');
    if ((await other.count()) === 0) await page.getByTestId('app-rail').getByRole('button', { name: /More apps/ }).click();
    await other.click();
    await waitFor(() => page.calls.find((c) => c.op === 'GetRuntimeStatus' && c.args[0] === 'exitscapsule'), "the runtime's state for the app chosen in the rail");
    // And again after a plain stop of the open app.
    const before = page.calls.filter((c) => c.op === 'GetRuntimeStatus').length;
    await page.getByRole('button', { name: 'Close Alpha' }).click();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Close' }).click();
    await waitFor(() => page.calls.some((c) => c.op === 'StopSession'), 'the stop');
    await idle(page);
    const after = page.calls.slice(page.calls.findIndex((c) => c.op === 'StopSession'));
    assert.ok(page.calls.filter((c) => c.op === 'GetRuntimeStatus').length > before, 'the runtime is read again after the stop');
    assert.ok(after.some((c) => c.op === 'GetRuntimeStatus'), `calls after the stop: ${after.map((c) => c.op).join(', ')}`);
    void beta;
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('files of a project and its app', { skip }, () => {
  // A project with the same kind of document in its source and working areas.
  async function projectWithFiles(name) {
    const project = await newProject(name);
    fs.mkdirSync(path.join(project.rootDir, 'source'), { recursive: true });
    fs.mkdirSync(path.join(project.rootDir, 'working'), { recursive: true });
    fs.writeFileSync(path.join(project.rootDir, 'source/Original.odt'), 'as it came in');
    fs.writeFileSync(path.join(project.rootDir, 'working/Draft.odt'), 'being worked on');
    return project;
  }

  it('offers "Open in" only for a working file, which opens as the app\'s document, and reads the project again after', async (t) => {
    t.after(stopAll);
    const project = await projectWithFiles('Letters');
    const { context, page, problems } = await openPage();
    await page.getByRole('option', { name: /^Letters/ }).click();
    const files = page.getByRole('region', { name: 'Current files' });
    await files.getByText('working/Draft.odt').waitFor();
    await files.getByRole('button', { name: 'Actions for Original.odt' }).click();
    assert.deepEqual(await page.getByRole('menuitem').allTextContents(), ["Open with this computer's app", 'Download…']);
    await page.mouse.click(5, 845);
    await files.getByRole('button', { name: 'Actions for Draft.odt' }).click();
    const items = await page.getByRole('menuitem').allTextContents();
    assert.deepEqual(items, ['Open in Test capsule', "Open with this computer's app", 'Download…']);
    await page.getByRole('menuitem', { name: 'Open in Test capsule' }).click();
    const start = await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start request');
    assert.equal(start.args[0].requestedDocument, 'Draft.odt');
    await page.getByRole('tab', { name: 'Letters' }).waitFor();
    await noError(page);
    // After the start: the app's files, the project's pages and the app's
    // package status are read again.
    await waitFor(() => {
      const at = page.calls.findIndex((c) => c.op === 'StartSession');
      const later = page.calls.slice(at + 1).map((c) => `${c.op} ${c.args.join(' ')}`);
      return ['ListFiles ', `ListProjectFiles ${project.id}`, `GetProjectShowcase ${project.id}`, 'GetCapsuleStatus testcapsule'].every((w) => later.some((l) => l.startsWith(w)));
    }, 'the reads after the start');
    await page.screenshot({ path: screenshotPath('launch-open-in.png') });
    await stopAll();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('runs one launch at a time: every other open waits while one starts, and the start lands in its own launch', async (t) => {
    t.after(stopAll);
    const first = await newProject('First start');
    await projectWithFiles('Second start');
    const { context, page, problems } = await openPage();
    // The runner is slow to answer the first start.
    const start = await holdAnswers(page, 'StartSession');
    await page.getByRole('option', { name: /^First start/ }).click();
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    await page.getByTestId('launch-screen').waitFor();
    await waitFor(() => start.result(), 'the service to start the first app', 60_000);
    await page.screenshot({ path: screenshotPath('launch-starting.png') });

    // Home meanwhile, on another project: nothing there opens an app.
    await page.getByTestId('home-tab').click();
    await page.getByRole('option', { name: /^Second start/ }).click();
    const files = page.getByRole('region', { name: 'Current files' });
    await files.getByText('working/Draft.odt').waitFor();
    assert.equal(await files.getByRole('button', { name: /working\/Draft\.odt/ }).isDisabled(), true, "the row's open waits");
    await files.getByRole('button', { name: 'Actions for Draft.odt' }).click();
    assert.equal(await page.getByRole('menuitem', { name: 'Open in Test capsule' }).isDisabled(), true, '"Open in" waits');
    await page.mouse.click(5, 845);
    assert.equal(await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).isDisabled(), true);

    start.release();
    const tab = page.getByRole('tab', { name: 'First start' });
    await tab.waitFor();
    await page.waitForTimeout(500);
    assert.equal(page.calls.filter((c) => c.op === 'StartSession').length, 1, 'one start only');
    // The launch that owns the session is the first one: its trace names it.
    const dir = projectRecords(tavrel).find((p) => p.record.id === first.id).dir;
    const traces = fs.readdirSync(path.join(dir, 'session-traces/launches'));
    assert.equal(traces.length, 1);
    const events = fs.readFileSync(path.join(dir, 'session-traces/launches', traces[0]), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.equal(events.find((e) => e.phase === 'opening-workspace')?.sessionId, start.result().sessionId);
    await stopAll();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('recent handoffs', { skip }, () => {
  it("show when they happened, open their own trace file, and a failed read stays on its project", async () => {
    const from = await newProject('Handoff source');
    const into = await newProject('Handoff target');
    const a = await startApp(from);
    const b = await startApp(into);
    const local = path.join(tavrel.dir, 'draft.txt');
    fs.writeFileSync(local, 'draft');
    await tavrel.call('UploadSessionFile', a.sessionId, local, 'notes', '');
    await tavrel.call('CopySessionFile', a.sessionId, 'notes/draft.txt', b.sessionId, '', '');
    const [handoff] = await tavrel.call('ListProjectHandoffs', from.id);
    await stopAll();

    const { context, page, problems } = await openPage();
    await page.getByTestId('home-tab').click();
    await page.getByRole('option', { name: /^Handoff source/ }).click();
    const section = page.getByRole('region', { name: 'Recent handoffs' });
    const row = section.getByRole('button').first();
    await row.waitFor();
    // The apps by the names the page gives them, not their ids.
    assert.match(await row.textContent(), /Test capsule -> Test capsule · .* · Just now/);
    await row.click();
    const want = path.join(from.rootDir, 'session-traces', handoff.traceAreaPath);
    const lines = await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean), 'the open');
    assert.equal(lines.at(-1), want);

    // The source's handoffs fail slowly; the user has moved on to the target.
    let fail;
    const failing = new Promise((r) => (fail = r));
    await page.route('**/__tavrel/call/ListProjectHandoffs', async (route) => {
      const [id] = JSON.parse(route.request().postData() || '[]');
      if (id !== from.id) return route.continue();
      await failing;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'the handoff list is unreadable' }) });
    });
    await page.getByRole('option', { name: /^Handoff target/ }).click();
    await page.getByRole('option', { name: /^Handoff source/ }).click();
    await page.getByRole('option', { name: /^Handoff target/ }).click();
    await page.getByTestId('project-page').getByRole('heading', { name: 'Handoff target' }).waitFor();
    await section.getByRole('button').first().waitFor();
    fail();
    await waitFor(() => page.answered.filter((c) => c.op === 'ListProjectHandoffs' && c.args[0] === from.id).length >= 2, 'the failed read to answer');
    await page.waitForTimeout(300);
    assert.equal(await section.getByText(/couldn't read this project's handoffs/).count(), 0, "the target's page shows no error of the source's read");
    assert.ok(await section.getByRole('button').first().isVisible(), "the target's handoff stays listed");
    // On its own page the failed read says so in a sentence with what to do.
    await page.getByRole('option', { name: /^Handoff source/ }).click();
    const said = section.getByText(/^Tavrel couldn't read this project's handoffs, so none are listed\. .*Show project folder/);
    await said.waitFor();
    assert.doesNotMatch(await section.textContent(), /unreadable/);
    await noError(page);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
