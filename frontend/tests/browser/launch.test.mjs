// The launch against a real Tavrel: on the product's own managed runner
// (the computer's podman in Tavrel's own store), Open on a project whose app
// only a loopback registry holds downloads it with progress and runs it to
// ready; on the host podman runner (the development runner) Open runs the
// launch to ready on the capsule's workspace page, the project's launch
// trace holds its phases in stage order, and a cancel during the start
// stops the session the service returns.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertCapsulePagePlays, capsuleRoadReady, holdAnswers, launchBrowser, launchTraces, projectRecords, readyLaunch, recordCalls, reloadPage,
  policyDirective, screenshotPath, sessionContainers, startTavrel, waitFor, watchPolicyRefusals,
} from './tavrel.mjs';

const STAGE_OF = {
  'connecting-ai': 0, 'preparing-runtime': 0,
  'checking-package': 1, 'downloading-workspace': 1,
  'starting-workspace': 2, 'opening-workspace': 2, 'loading-workspace-ui': 2,
  'connecting-stream': 3, 'waiting-for-first-frame': 3,
  ready: 4,
};

const skip = capsuleRoadReady({ registry: true }) ? false : 'podman, docker-registry or the test catalog tool is missing';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(tavrel) {
  const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // Whatever the page's policy refuses, with the address it refused.
  await watchPolicyRefusals(context);
  page.on('console', (m) => /Content Security Policy/.test(m.text()) && problems.push(m.text()));
  recordCalls(page);
  const answer = await page.goto(tavrel.pageAddress);
  page.policy = answer.headers()['content-security-policy'] ?? '';
  await page.getByTestId('home-view').waitFor();
  await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
  return { context, page, problems };
}

async function newProject(tavrel, page, name, capsuleId = 'testcapsule') {
  const made = await tavrel.call('CreateProject', { name, origin: 'blank', capsuleId });
  await reloadPage(page);
  await page.getByTestId('home-tab').click();
  await page.getByTestId('home-view').waitFor();
  await page.getByRole('option', { name: new RegExp(name) }).click();
  await page.getByTestId('project-page').getByRole('heading', { name }).waitFor();
  return made;
}

// The names of the events the bridge sends, as they come.
function watchEvents(tavrel) {
  const names = [];
  const controller = new AbortController();
  (async () => {
    const r = await fetch(`${tavrel.bridge.url.replace(/\/$/, '')}/__tavrel/events`, {
      headers: { Authorization: `Bearer ${tavrel.bridge.token}` },
      signal: controller.signal,
    });
    const decoder = new TextDecoder();
    for await (const chunk of r.body) {
      for (const m of decoder.decode(chunk).matchAll(/^event: (.+)$/gm)) names.push(m[1]);
    }
  })().catch(() => {});
  return { names, stop: () => controller.abort() };
}

describe('the launch on the managed runner', { skip }, () => {
  let tavrel;
  before(async () => {
    tavrel = await startTavrel({ capsule: true, registry: true, managed: true, settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  });
  after(async () => {
    if (tavrel) {
      const state = await tavrel.call('GetAppState').catch(() => ({ activeSessions: [] }));
      for (const h of state.activeSessions) await tavrel.call('StopSession', h.sessionId).catch(() => {});
    }
    await tavrel?.stop();
  });

  it('Open downloads the app into Tavrel\'s own store with progress and runs it to ready', async () => {
    const events = watchEvents(tavrel);
    const { context, page, problems } = await openPage(tavrel);
    const project = await newProject(tavrel, page, 'Managed road', 'downloadcapsule');
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    await page.getByTestId('launch-screen').waitFor();
    const request = await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start request');
    assert.notEqual(request.args[0].provider, 'host-podman');
    const dir = projectRecords(tavrel).find((p) => p.record.id === project.id).dir;
    await readyLaunch(dir);
    await page.getByTestId('launch-screen').waitFor({ state: 'detached', timeout: 10_000 });
    const running = await tavrel.call('GetAppState');
    const session = running.activeSessions.find((h) => h.projectId === project.id);
    assert.ok(session, 'the project has a running session');
    assert.equal(session.provider, 'managed');
    await assertCapsulePagePlays(page, session);
    await page.screenshot({ path: screenshotPath('launch-managed-ready.png') });
    assert.ok(events.names.includes('tavrel:app-download-progress'), `download progress came: ${[...new Set(events.names)].join(', ')}`);
    events.stop();
    // The session and its image live in Tavrel's own store, not the computer's.
    assert.deepEqual(sessionContainers(session.sessionId), []);
    assert.match(tavrel.runtimePodman(['ps', '--format', '{{.Names}}']), new RegExp(session.sessionId));
    assert.match(tavrel.runtimePodman(['images', '--format', '{{.Repository}}']), /test-capsule-download/);
    await tavrel.call('StopSession', session.sessionId);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the launch on a computer without podman', { skip }, () => {
  let tavrel;
  before(async () => {
    // The runtime's client named by the settings is not there.
    tavrel = await startTavrel({
      capsule: true, managed: true, settings: { appearance: 'brannoc-dark', welcomeDone: true, runtimeBinaryPath: '/nonexistent/podman' },
    });
  });
  after(async () => {
    await tavrel?.stop();
  });

  it('Open asks the user to install Podman, with the command for Debian and Ubuntu', async () => {
    const { context, page, problems } = await openPage(tavrel);
    await newProject(tavrel, page, 'No podman');
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    const screen = page.getByTestId('launch-screen');
    await screen.getByRole('heading', { name: 'Finish setting up Tavrel' }).waitFor({ timeout: 60_000 });
    assert.match(await screen.textContent(), /Podman, which is not installed on this computer.*sudo apt install podman/);
    await page.screenshot({ path: screenshotPath('launch-podman-missing.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the launch on the host podman runner', { skip }, () => {
  let tavrel;
  before(async () => {
    tavrel = await startTavrel({ capsule: true, registry: true, settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  });
  after(async () => {
    if (tavrel) {
      const state = await tavrel.call('GetAppState').catch(() => ({ activeSessions: [] }));
      for (const h of state.activeSessions) await tavrel.call('StopSession', h.sessionId).catch(() => {});
    }
    await tavrel?.stop();
  });

  it('Open runs the launch to ready on the capsule\'s workspace and writes its phases to the trace in stage order', async () => {
    const { context, page, problems } = await openPage(tavrel);
    const project = await newProject(tavrel, page, 'Launch road');
    // Every phase the launch screen shows, in the order shown.
    await page.evaluate(() => {
      window.__shownPhases = [];
      const note = () => {
        const p = document.querySelector('[data-testid="launch-screen"]')?.dataset.phase;
        if (p && window.__shownPhases.at(-1) !== p) window.__shownPhases.push(p);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-phase'] });
    });
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();

    const screen = page.getByTestId('launch-screen');
    await screen.waitFor();
    assert.match(await screen.textContent(), /Brannoc Test capsule|Workspace/);
    await page.screenshot({ path: screenshotPath('launch-screen.png') });

    // The start request names the project, its app, the runner and this page.
    const request = await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start request');
    assert.equal(request.args[0].projectId, project.id);
    assert.equal(request.args[0].capsuleId, 'testcapsule');
    assert.equal(request.args[0].provider, 'host-podman');
    assert.equal(request.args[0].hostOrigin, new URL(tavrel.bridge.url).origin);
    // The workspace bridge in the capsule's page sees its display play and
    // tells the page: the launch is ready.
    const dir = projectRecords(tavrel).find((p) => p.record.id === project.id).dir;
    const [launchId, events] = await readyLaunch(dir);
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    await screen.waitFor({ state: 'detached', timeout: 10_000 });
    const running = await tavrel.call('GetAppState');
    const session = running.activeSessions.find((h) => h.projectId === project.id);
    assert.ok(session, 'the project has a running session');
    assert.ok(sessionContainers(session.sessionId).length > 0, 'podman runs the session');

    // The tab shows the capsule's workspace page with its display playing.
    const tab = page.getByRole('tab', { name: /Launch road/ });
    assert.equal(await tab.getAttribute('aria-selected'), 'true');
    await assertCapsulePagePlays(page, session);
    await page.screenshot({ path: screenshotPath('launch-ready-app-tab.png') });

    // The page's policy lets in the app's frame on this computer's loopback
    // and nothing wider: the ports of this run's apps' pages alone, no
    // secure address at large, no other loopback name.
    const directive = (name) => policyDirective(page.policy, name);
    const frames = directive('frame-src');
    assert.deepEqual(frames.slice(0, 3), ["'self'", 'tavrel:', 'blob:']);
    assert.ok(frames.length > 3 && frames.slice(3).every((s) => /^http:\/\/127\.0\.0\.1:\d+$/.test(s)), page.policy);
    assert.ok(frames.includes(new URL(session.workspaceUrl).origin), `${session.workspaceUrl} in ${page.policy}`);
    assert.ok(!page.policy.includes('127.0.0.1:*'), page.policy);
    assert.ok(!directive('connect-src').includes('https:'), page.policy);
    assert.ok(!page.policy.includes('localhost'), page.policy);
    assert.equal(new URL(session.workspaceUrl).hostname, '127.0.0.1');
    assert.deepEqual(await page.evaluate(() => window.__policyRefusals), []);
    assert.deepEqual(problems.filter((p) => /Content Security Policy/.test(p)), []);

    checkTrace(launchId, events, project, session);
    const shown = await page.evaluate(() => window.__shownPhases);
    const shownStages = shown.map((p) => STAGE_OF[p]);
    assert.deepEqual(shownStages, [...shownStages].sort((a, b) => a - b), `the screen never goes back a stage: ${shown.join(', ')}`);
    assert.ok(shownStages.includes(STAGE_OF['connecting-stream']), `the screen reached the display stage: ${shown.join(', ')}`);
    await tavrel.call('StopSession', session.sessionId);
    assert.deepEqual(problems, []);
    await context.close();
  });

  function checkTrace(launchId, events, project, session) {
    assert.match(launchId, /^launch_[0-9a-z]+_[0-9a-f]{12}$/);
    assert.ok(events.every((e) => e.launchId === launchId && e.projectId === project.id));
    assert.ok(events.some((e) => e.phase === 'window' && /secure context/.test(e.detail)));
    assert.equal(events.find((e) => e.phase === 'opening-workspace').sessionId, session.sessionId);
    // The launch's own steps go forward stage by stage.
    const own = events.filter((e) => e.kind === 'shell' && e.phase in STAGE_OF).map((e) => e.phase);
    for (const p of ['preparing-runtime', 'checking-package', 'starting-workspace', 'opening-workspace', 'loading-workspace-ui']) {
      assert.ok(own.includes(p), `the trace holds ${p}: ${own.join(', ')}`);
    }
    const stages = own.map((p) => STAGE_OF[p]);
    assert.deepEqual(stages, [...stages].sort((a, b) => a - b), `phases in stage order: ${own.join(', ')}`);
    // What the app's page reports comes after the app opened. It may repeat
    // an earlier step (the bridge starts with "loading-workspace-ui" after
    // the page asked for a connect); such a report is recorded but does not
    // move the launch. The steps that moved it run through every stage, in
    // order, up to the bridge's "ready".
    const opened = events.findIndex((e) => e.phase === 'opening-workspace');
    const reported = events.filter((e) => e.kind === 'phase' || e.kind === 'ready');
    assert.ok(reported.every((e) => events.indexOf(e) > opened && STAGE_OF[e.phase] >= STAGE_OF['loading-workspace-ui']), reported.map((e) => e.phase).join(', '));
    const readyAt = events.findIndex((e) => e.kind === 'ready');
    assert.equal(events[readyAt].source, 'workspace-bridge');
    assert.equal(events[readyAt].sessionId, session.sessionId);
    let reached = -1;
    const moved = [];
    for (const e of events.slice(0, readyAt + 1)) {
      if (!(e.phase in STAGE_OF) || !['shell', 'phase', 'ready'].includes(e.kind) || STAGE_OF[e.phase] < reached) continue;
      reached = STAGE_OF[e.phase];
      moved.push(e.phase);
    }
    assert.deepEqual([...new Set(moved.map((p) => STAGE_OF[p]))], [0, 1, 2, 3, 4], `the steps that moved the launch: ${moved.join(', ')}`);
    assert.ok(moved.includes('waiting-for-first-frame'), moved.join(', '));
    // Nothing the page reports after "ready" moves it back.
    assert.ok(events.slice(readyAt + 1).every((e) => e.kind !== 'error'), 'no error after ready');
  }

  it('a cancel while the session starts records it and stops the session the service returns', async () => {
    const { context, page, problems } = await openPage(tavrel);
    const project = await newProject(tavrel, page, 'Cancelled start');
    // Hold the start's answer until the cancel is pressed.
    const start = await holdAnswers(page, 'StartSession');
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start request');
    await page.getByTestId('launch-screen').getByRole('button', { name: 'Cancel' }).click();
    await page.getByTestId('home-view').waitFor();
    const sessionId = (await waitFor(() => start.result(), 'the service to start the session', 120_000)).sessionId;
    assert.ok(sessionContainers(sessionId).length > 0, 'podman runs the session');
    start.release();

    await waitFor(async () => (await tavrel.call('GetAppState')).activeSessions.length === 0, 'the session to stop', 60_000);
    await waitFor(() => sessionContainers(sessionId).length === 0, 'its container to go', 30_000);
    // The project's record is written once the runner's stop returns.
    const stopped = () => projectRecords(tavrel).find((p) => p.record.id === project.id).record.sessions.find((s) => s.sessionId === sessionId);
    await waitFor(() => stopped()?.status === 'stopped', 'the project to record the session stopped', 20_000);
    assert.equal(await page.getByTestId('launch-screen').count(), 0);

    {
      const dir = projectRecords(tavrel).find((p) => p.record.id === project.id).dir;
      const events = await waitFor(() => {
        const [list] = Object.values(launchTraces(dir));
        return list?.some((e) => e.phase === 'cancelled-after-start') ? list : undefined;
      }, 'the cancelled-after-start event', 20_000);
      const event = events.find((e) => e.phase === 'cancelled-after-start');
      assert.equal(event.kind, 'cancelled');
      assert.equal(event.sessionId, sessionId);
      assert.ok(events.some((e) => e.kind === 'cancelled' && e.phase === 'cancelled'));
      assert.ok(!events.some((e) => e.phase === 'opening-workspace'), 'the cancelled launch opens nothing');
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
  it('an app not on this computer downloads first, and an app that ends at once fails the launch', async () => {
    const { context, page, problems } = await openPage(tavrel);
    const fetched = await newProject(tavrel, page, 'Fetched first', 'downloadcapsule');
    // The pull's answer waits for a look at the screen mid-way.
    let pictured;
    const looked = new Promise((r) => (pictured = r));
    await page.route('**/__tavrel/call/PullCapsule', async (route) => {
      const response = await route.fetch();
      await looked;
      await route.fulfill({ response });
    });
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    const screen = page.getByTestId('launch-screen');
    await screen.and(page.locator('[data-phase="downloading-workspace"]')).waitFor({ timeout: 60_000 });
    assert.equal(await screen.getByTestId('launch-heading').textContent(), 'Downloading the app');
    assert.match(await screen.textContent(), /Sketch downloads once, about 12 MB\. Later opens skip this\./);
    assert.deepEqual(await screen.locator('.launch-stage').evaluateAll((els) => els.map((e) => e.className.split(' ')[1])), ['ready', 'working', 'waiting', 'waiting']);
    await page.screenshot({ path: screenshotPath('launch-midway.png') });
    pictured();
    await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start after the download', 120_000);
    const pulls = page.calls.filter((c) => c.op === 'PullCapsule');
    assert.deepEqual(pulls.map((c) => c.args), [['downloadcapsule', 'host-podman']]);
    const dir = projectRecords(tavrel).find((p) => p.record.id === fetched.id).dir;
    const events = await waitFor(() => {
      const [list] = Object.values(launchTraces(dir));
      return list?.some((e) => e.phase === 'starting-workspace') ? list : undefined;
    }, 'the download in the trace', 20_000);
    const phases = events.map((e) => e.phase);
    assert.ok(phases.indexOf('checking-package') < phases.indexOf('downloading-workspace'), phases.join(', '));
    assert.ok(phases.indexOf('downloading-workspace') < phases.indexOf('starting-workspace'), phases.join(', '));
    await waitFor(async () => (await tavrel.call('GetAppState')).activeSessions.some((h) => h.projectId === fetched.id), 'the fetched app to run', 60_000);
    for (const h of (await tavrel.call('GetAppState')).activeSessions) await tavrel.call('StopSession', h.sessionId);

    await reloadPage(page);
    await page.getByTestId('home-view').waitFor();
    const broken = await newProject(tavrel, page, 'Ends at once', 'exitscapsule');
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    await screen.and(page.locator('[data-phase="failed"]')).waitFor({ timeout: 120_000 });
    assert.equal(await screen.getByTestId('launch-heading').textContent(), 'The app did not open');
    assert.equal(await screen.locator('.launch-stage.stopped').getAttribute('data-stage'), 'application');
    await screen.getByRole('button', { name: 'Retry' }).waitFor();
    await page.screenshot({ path: screenshotPath('launch-failed.png') });
    const failedTrace = Object.values(launchTraces(projectRecords(tavrel).find((p) => p.record.id === broken.id).dir))[0];
    const error = failedTrace.find((e) => e.kind === 'error');
    assert.equal(error?.phase, 'start-session-failed');
    assert.equal(error.source, 'workspace-bridge');
    await screen.getByRole('button', { name: 'Close' }).click();
    await page.getByTestId('home-view').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
  it('asks to start the most recent project ahead with the request its Open sends', async () => {
    const project = await tavrel.call('CreateProject', { name: 'Opened before', origin: 'blank', capsuleId: 'testcapsule' });
    const earlier = await tavrel.call('StartSession', { projectId: project.id, capsuleId: 'testcapsule', provider: 'host-podman' });
    await tavrel.call('StopSession', earlier.sessionId);
    const { context, page, problems } = await openPage(tavrel);
    const warnings = [];
    page.on('console', (m) => warnings.push(m.text()));
    const ahead = await waitFor(() => page.calls.find((c) => c.op === 'PrestartSession'), 'the start ahead', 20_000);
    assert.equal(ahead.args[0].projectId, project.id);
    // This runner does not start apps ahead; the page only notes it.
    await waitFor(() => warnings.find((w) => w.startsWith('No app starts ahead: ')), 'the refusal in the console', 10_000);
    await page.getByRole('option', { name: /Opened before/ }).click();
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    const start = await waitFor(() => page.calls.find((c) => c.op === 'StartSession'), 'the start request', 60_000);
    assert.deepEqual(start.args[0], ahead.args[0]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
