// Files on Tavrel's command line: the page takes them once it is idle and
// opens each in its app, here the test capsule on the host's podman, all the
// way to "ready" with the document in the app; a file no app opens gets its
// line.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assertCapsulePagePlays, capsuleRoadReady, launchBrowser, projectRecords, readyLaunch, screenshotPath, startTavrel, waitFor } from './tavrel.mjs';

const skip = capsuleRoadReady() ? false : 'podman or the test catalog tool is missing';

describe('files opened from the desktop', { skip }, () => {
  let tavrel;
  let browser;
  let files;

  before(async () => {
    files = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-desktop-'));
    fs.writeFileSync(path.join(files, 'Letter.odt'), 'not really a document');
    fs.writeFileSync(path.join(files, 'notes.xyz'), 'no app reads this');
    tavrel = await startTavrel({
      capsule: true,
      settings: { appearance: 'brannoc-dark', welcomeDone: true },
      args: [path.join(files, 'Letter.odt'), path.join(files, 'notes.xyz')],
    });
    browser = await launchBrowser();
  });

  after(async () => {
    const state = await tavrel?.call('GetAppState').catch(() => undefined);
    for (const h of state?.activeSessions ?? []) await tavrel.call('StopSession', h.sessionId).catch(() => {});
    await browser?.close();
    await tavrel?.stop();
    if (files) fs.rmSync(files, { recursive: true, force: true });
  });

  it('open in their app to ready with the document handed to it, and a file no app opens gets its line', async () => {
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const calls = [];
    page.on('request', (r) => {
      const op = r.url().split('/__tavrel/call/')[1];
      if (op) calls.push({ op, args: JSON.parse(r.postData() || '[]') });
    });
    await page.goto(tavrel.pageAddress);

    await page.getByRole('tab', { name: /Letter/ }).waitFor({ timeout: 120_000 });
    await page.getByTestId('error-line').filter({ hasText: 'Tavrel has no app that opens notes.xyz on its own.' }).waitFor();
    const takes = calls.filter((c) => c.op === 'TakeDesktopOpens');
    assert.equal(takes.length, 1);

    const state = await tavrel.call('GetAppState');
    const made = state.projects.filter((p) => p.capsuleId === 'testcapsule');
    assert.deepEqual(made.map((p) => p.name).filter((n) => /notes/.test(n)), [], 'no project for the file no app opens');
    const project = made.find((p) => /Letter/.test(p.name));
    assert.ok(project, `a project for the file: ${JSON.stringify(state.projects.map((p) => p.name))}`);
    const start = await waitFor(() => calls.find((c) => c.op === 'StartSession'), 'the start request');
    assert.equal(start.args[0].projectId, project.id);
    assert.equal(start.args[0].capsuleId, 'testcapsule');
    assert.equal(start.args[0].provider, 'host-podman');
    assert.match(start.args[0].requestedDocument, /Letter\.odt$/);

    // The launch runs to ready, and the tab shows the capsule's page with
    // its display playing.
    const dir = projectRecords(tavrel).find((p) => p.record.id === project.id).dir;
    await readyLaunch(dir);
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    await page.getByTestId('launch-screen').waitFor({ state: 'detached', timeout: 10_000 });
    const session = (await tavrel.call('GetAppState')).activeSessions.find((h) => h.projectId === project.id);
    assert.ok(session, 'the project has a running session');
    assert.equal(session.provider, 'host-podman');
    await assertCapsulePagePlays(page, session);
    assert.equal(await page.getByRole('tab', { name: /Letter/ }).getAttribute('aria-selected'), 'true');

    // The app was asked to open the document, and the document is in its
    // workspace as it is on the desktop.
    const prediction = await (await fetch(`${session.baseUrl}/test/prediction`)).json();
    const requested = prediction.input?.requested_project_document ?? '';
    assert.match(requested, /Letter\.odt$/, JSON.stringify(prediction.input));
    const listed = await tavrel.call('ListFiles', session.sessionId);
    const file = listed.find((f) => f.name === 'Letter.odt');
    assert.ok(file, `Letter.odt is not in ${JSON.stringify(listed)}`);
    const inApp = await fetch(`${session.baseUrl}/agent/files/download?path=${encodeURIComponent(file.path)}`);
    assert.equal(await inApp.text(), 'not really a document');
    await page.screenshot({ path: screenshotPath('desktop-open-ready.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
