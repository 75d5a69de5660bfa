// Files on Tavrel's command line: the page takes them once it is idle and
// opens each in its app on the "test" runner; a file no app opens gets its
// line.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, screenshotPath, startTavrel } from './tavrel.mjs';

let tavrel;
let browser;
let files;

before(async () => {
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-desktop-'));
  fs.writeFileSync(path.join(files, 'Letter.odt'), 'not really a document');
  fs.writeFileSync(path.join(files, 'notes.xyz'), 'no app reads this');
  process.env.TAVREL_ENABLE_DEV_PROVIDERS = '1';
  tavrel = await startTavrel({
    settings: { appearance: 'brannoc-dark', provider: 'test', welcomeDone: true },
    args: [path.join(files, 'Letter.odt'), path.join(files, 'notes.xyz')],
  });
  browser = await launchBrowser();
});

after(async () => {
  const state = await tavrel?.call('GetAppState').catch(() => undefined);
  for (const h of state?.activeSessions ?? []) await tavrel.call('StopSession', h.sessionId).catch(() => {});
  await browser?.close();
  await tavrel?.stop();
  fs.rmSync(files, { recursive: true, force: true });
});

describe('files opened from the desktop', () => {
  it('open in their app once the page is idle, and a file no app opens gets its line', async () => {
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

    await page.getByRole('tab', { name: /Letter/ }).waitFor({ timeout: 60_000 });
    await page.getByTestId('error-line').filter({ hasText: 'Tavrel has no app that opens notes.xyz on its own.' }).waitFor();
    const takes = calls.filter((c) => c.op === 'TakeDesktopOpens');
    assert.equal(takes.length, 1);
    assert.equal(typeof takes[0].args[0], 'object');

    const state = await tavrel.call('GetAppState');
    const project = state.projects.find((p) => /Letter/.test(p.name));
    assert.ok(project, 'a project for the file');
    const starts = calls.filter((c) => c.op === 'StartSession');
    assert.equal(starts.length, 1);
    const request = starts[0].args[0];
    assert.equal(request.projectId, project.id);
    assert.equal(request.capsuleId, project.capsuleId);
    const capsule = state.catalog.capsules.find((c) => c.id === project.capsuleId);
    if (capsule.opensRequestedDocument) assert.match(request.requestedDocument, /Letter\.odt$/);
    assert.ok(state.activeSessions.some((h) => h.projectId === project.id), 'the app runs');
    await page.screenshot({ path: screenshotPath('desktop-open.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
