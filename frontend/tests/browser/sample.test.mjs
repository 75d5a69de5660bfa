// The newcomer's road on a Tavrel started the way scripts/run starts it:
// the sample app published by scripts/sample-app to a docker-registry on
// loopback, chosen in the welcome, downloaded with progress into the
// runner scripts/run names (the managed one: Tavrel's own store, never the
// computer's), a new project of it opened to ready, a file written by the
// app, the tab closed with saving and the file in the project on disk. Then the two ways a launch
// ends without its app: an image this computer cannot reach, and an app
// page that never reports ready, which the launch's time limit ends.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  assertCapsulePagePlays, capsuleRoadReady, launchBrowser, projectRecords, readyLaunch, runScriptProvider, screenshotPath,
  sessionContainers, startTavrel, waitFor,
} from './tavrel.mjs';

const provider = runScriptProvider();

// The computer's own images (podman without Tavrel's environment).
const computerImages = () => execFileSync('/usr/bin/podman', ['images', '--format', '{{.Repository}}'], { encoding: 'utf8' });

const skip = capsuleRoadReady({ registry: true }) ? false : 'podman, docker-registry or the test catalog tool is missing';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(() => browser?.close());

async function openPage(tavrel, { clock = false } = {}) {
  const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  if (clock) await page.clock.install();
  await page.goto(tavrel.pageAddress);
  return { context, page, problems };
}

async function stopSessions(tavrel) {
  const state = await tavrel.call('GetAppState').catch(() => ({ activeSessions: [] }));
  for (const h of state.activeSessions) await tavrel.call('StopSession', h.sessionId).catch(() => {});
}

// A blank project of the sample app, made with New, its page shown.
async function newSampleProject(page) {
  await page.locator('[data-app="sample-app"]').first().click();
  await page.getByRole('button', { name: 'Start a new Sample app project' }).click();
  await page.getByRole('menuitem').first().click();
  const projectPage = page.getByTestId('project-page');
  await projectPage.getByRole('heading', { name: /Sample app/ }).waitFor();
  return projectPage;
}

describe('the sample app of scripts/run', { skip }, () => {
  it('is chosen in the welcome, downloads, opens in a new project, writes a file and saves it into the project', async () => {
    const tavrel = await startTavrel({ sample: true });
    const { context, page, problems } = await openPage(tavrel);
    try {
      const welcome = page.getByTestId('welcome-dialog');
      await welcome.waitFor();
      const offer = welcome.locator('label.welcome-app', { hasText: 'Sample app' });
      assert.match(await offer.textContent(), /A small test app that shows the road from download to a saved project/);
      // With the size its catalog entry gives, as every app's offer has.
      assert.equal(await offer.locator('.welcome-app-size').textContent(), '0.1 GB');
      await offer.locator('input[type="checkbox"]').check();
      await page.screenshot({ path: screenshotPath('sample-welcome.png') });
      // The download's answer waits for a look at its progress.
      let release;
      const looked = new Promise((r) => (release = r));
      await page.route('**/__tavrel/call/PullCapsule', async (route) => {
        const response = await route.fetch();
        await looked;
        await route.fulfill({ response });
      });
      await welcome.getByRole('button', { name: /^Download 1 app$/ }).click();
      // The analytics question follows, when Tavrel asks it.
      const share = welcome.getByRole('button', { name: "Don't share" });
      if ((await Promise.race([share.waitFor().then(() => 'asked'), welcome.waitFor({ state: 'detached' }).then(() => 'closed')])) === 'asked') {
        await share.click();
      }
      await welcome.waitFor({ state: 'detached' });
      const rail = page.locator('[data-app="sample-app"]').first();
      await rail.locator('[data-note="progress"]').waitFor({ timeout: 60_000 });
      await page.screenshot({ path: screenshotPath('sample-downloading.png') });
      release();
      await rail.getByText('Ready', { exact: true }).waitFor({ timeout: 120_000 });

      const projectPage = await newSampleProject(page);
      await page.screenshot({ path: screenshotPath('sample-project.png') });
      await projectPage.getByRole('button', { name: 'Open', exact: true }).click();
      const project = await waitFor(() => projectRecords(tavrel).find((p) => p.record.capsuleId === 'sample-app'), 'the project on disk');
      await readyLaunch(project.dir);
      const session = (await tavrel.call('GetAppState')).activeSessions.find((h) => h.projectId === project.record.id);
      assert.equal(session.provider, provider);
      if (provider === 'managed') {
        // The app and its image are in Tavrel's own store, not the computer's.
        assert.deepEqual(sessionContainers(session.sessionId), []);
        assert.ok(!computerImages().includes(`${tavrel.registry}/tavrel/sample-app`), 'the computer\'s store holds no sample app of this run');
        assert.match(tavrel.runtimePodman(['ps', '--format', '{{.Names}}']), new RegExp(session.sessionId));
        assert.match(tavrel.runtimePodman(['images', '--format', '{{.Repository}}']), /tavrel\/sample-app/);
      }
      const workspace = await assertCapsulePagePlays(page, session);
      await workspace.getByTestId('test-capsule-write').click();
      await workspace.getByText('Wrote note.txt').waitFor();
      await page.screenshot({ path: screenshotPath('sample-ready-wrote.png') });

      const name = project.record.name;
      await page.getByRole('button', { name: `Close ${name}` }).click();
      if (!session.savesOnClose) await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Close' }).click({ timeout: 3000 }).catch(() => {});
      await page.getByRole('tab', { name }).waitFor({ state: 'detached', timeout: 60_000 });
      const note = path.join(project.dir, 'working/note.txt');
      await waitFor(() => fs.existsSync(note), 'note.txt in the project');
      assert.match(fs.readFileSync(note, 'utf8'), /^Written by the sample app at /);
      // The project page lists it.
      await page.getByRole('option', { name: new RegExp(name) }).click();
      await page.getByTestId('project-page').getByText('note.txt').waitFor({ timeout: 30_000 });
      await page.screenshot({ path: screenshotPath('sample-saved.png') });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await stopSessions(tavrel);
      await tavrel.stop();
    }
  });

  it('whose download cannot be reached says which app and what to check, and the log keeps the engine\'s text', async () => {
    const tavrel = await startTavrel({ sample: true, settings: { welcomeDone: true, appearance: 'brannoc-dark' } });
    const { context, page } = await openPage(tavrel);
    try {
      tavrel.stopSampleRegistry();
      const projectPage = await newSampleProject(page);
      await projectPage.getByRole('button', { name: 'Open', exact: true }).click();
      const screen = page.getByTestId('launch-screen');
      await screen.and(page.locator('[data-phase="failed"]')).waitFor({ timeout: 120_000 });
      const shown = await screen.textContent();
      assert.match(shown, /Sample app's download is not reachable from this computer\. Check the network connection, or the Capsule Registry setting in Settings/);
      assert.doesNotMatch(shown, /Workspace could not finish downloading/);
      await page.screenshot({ path: screenshotPath('sample-unreachable.png') });
      await waitFor(() => /download of sample-app .* failed: .*127\.0\.0\.1/.test(tavrel.output()), 'the engine\'s text in the log', 10_000);
    } finally {
      await context.close();
      await tavrel.stop();
    }
  });

  it('a launch whose app page never reports ready ends at its time limit with the cause', async () => {
    const tavrel = await startTavrel({ sample: true, settings: { welcomeDone: true, appearance: 'brannoc-dark' } });
    const { context, page } = await openPage(tavrel, { clock: true });
    try {
      // The app's page is swapped for one that never reports.
      await page.route('**/*', (route) => {
        const r = route.request();
        if (r.isNavigationRequest() && r.frame() !== page.mainFrame() && r.frame().parentFrame() === page.mainFrame()) {
          return route.fulfill({ contentType: 'text/html', body: '<html><body>Silent app</body></html>' });
        }
        return route.fallback();
      });
      const projectPage = await newSampleProject(page);
      await projectPage.getByRole('button', { name: 'Open', exact: true }).click();
      const screen = page.getByTestId('launch-screen');
      await screen.and(page.locator('[data-phase="loading-workspace-ui"]')).waitFor({ timeout: 120_000 }).catch(async (e) => {
        await page.screenshot({ path: screenshotPath('sample-timeout-debug.png') });
        throw e;
      });
      await page.clock.fastForward(300_000);
      await screen.and(page.locator('[data-phase="failed"]')).waitFor({ timeout: 10_000 });
      assert.match(await screen.textContent(), /Workspace stream did not render before timeout\./);
      assert.equal(await screen.locator('.launch-stage.stopped').getAttribute('data-stage'), 'application');
      await page.screenshot({ path: screenshotPath('sample-timeout.png') });
    } finally {
      await context.close();
      await stopSessions(tavrel);
      await tavrel.stop();
    }
  });
});
