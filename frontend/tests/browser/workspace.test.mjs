// Open apps against a real Tavrel with the "test" runner: the app's tab and
// frame, which messages the page takes from a frame, closing with saving,
// and files dropped on the window; and on the host podman runner with the
// test capsule: closing with saving, and a restart with the app's last
// picture.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  capsuleRoadReady, launchBrowser, launchTraces, policyDirective, projectRecords, readyLaunch, screenshotPath, scriptDialog, sessionContainers, startTavrel,
  waitFor, watchPolicyRefusals,
} from './tavrel.mjs';

let tavrel;
let browser;

async function callTavrel(op, ...args) {
  const r = await fetch(`${tavrel.bridge.url.replace(/\/$/, '')}/__tavrel/call/${op}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${tavrel.bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await r.json();
  if (!body.ok) throw new Error(`${op}: ${body.error}`);
  return body.result;
}

async function dropFiles(paths) {
  const r = await fetch(`${tavrel.bridge.url.replace(/\/$/, '')}/__tavrel/test/drop`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${tavrel.bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ paths }),
  });
  assert.equal(r.status, 200, await r.text());
}

async function openApp(name) {
  const project = await callTavrel('CreateProject', { name, origin: 'blank', capsuleId: 'document-tavrel' });
  const handle = await callTavrel('StartSession', { projectId: project.id, capsuleId: 'document-tavrel', provider: 'test' });
  return { project, handle };
}

async function openPage() {
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await watchPolicyRefusals(page);
  const answer = await page.goto(tavrel.pageAddress);
  // The loopback ports the page may frame: this run's apps' pages.
  page.framedPorts = policyDirective(answer.headers()['content-security-policy'] ?? '', 'frame-src')
    .filter((s) => /^http:\/\/127\.0\.0\.1:\d+$/.test(s)).map((s) => Number(new URL(s).port));
  await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
  return { context, page, problems };
}
// A loopback server on one of `ports` that is free, or on any when none
// are given; it answers every request with a small page and counts them.
async function otherServer(t, ports = [0]) {
  const server = http.createServer((_, res) => {
    server.requests += 1;
    res.end('<!doctype html><title>elsewhere</title>');
  });
  server.requests = 0;
  for (const port of ports) {
    const listened = await new Promise((r) => {
      server.once('error', () => r(false));
      server.listen(port, '127.0.0.1', () => r(true));
    });
    if (listened) {
      t.after(() => server.close());
      return { server, url: `http://127.0.0.1:${server.address().port}/` };
    }
  }
  throw new Error(`none of ${ports.length} ports is free`);
}

// The frame of a session, with a record of the messages the page posts it.
async function watchedFrame(page, sessionId) {
  const element = await page.waitForSelector(`iframe.workspace-frame[data-session-id="${sessionId}"]`);
  const frame = await element.contentFrame();
  await frame.waitForLoadState();
  await frame.evaluate(() => {
    window.__received = [];
    window.addEventListener('message', (e) => window.__received.push({ data: e.data, origin: e.origin }));
  });
  return frame;
}
// Sends the session's frame to another address and gives its new frame.
async function navigateFrame(page, sessionId, address) {
  const element = await page.waitForSelector(`iframe.workspace-frame[data-session-id="${sessionId}"]`);
  const before = await element.contentFrame();
  await before.evaluate((a) => (location.href = a), address).catch(() => {});
  for (let i = 0; i < 100; i++) {
    const frame = await element.contentFrame();
    if (frame && frame.url() === address) {
      await frame.waitForLoadState();
      return frame;
    }
    await sleep(50);
  }
  throw new Error(`the frame did not reach ${address}`);
}
const received = (frame) => frame.evaluate(() => window.__received);
const connectsIn = async (frame) => (await received(frame)).filter((m) => m.data?.type === 'app_stream_connect');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  // The "test" runner is one of the development runners.
  process.env.TAVREL_ENABLE_DEV_PROVIDERS = '1';
  tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', provider: 'test', welcomeDone: true } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await tavrel?.stop();
});

describe('an open app', () => {
  it('has its tab and its workspace frame, and takes only its own frame\'s messages', async (t) => {
    const { handle } = await openApp('Poster');
    t.after(() => callTavrel('StopSession', handle.sessionId));
    const { context, page, problems } = await openPage();
    const tab = page.getByRole('tab', { name: 'Poster' });
    await tab.waitFor();
    assert.equal(await tab.getAttribute('aria-selected'), 'true');
    const element = page.locator(`iframe.workspace-frame[data-session-id="${handle.sessionId}"]`);
    assert.equal(await element.getAttribute('src'), handle.workspaceUrl);
    assert.equal(await element.getAttribute('title'), 'Poster');
    assert.match(await element.getAttribute('class'), /\bcurrent\b/);
    const frame = await watchedFrame(page, handle.sessionId);
    assert.match(await frame.locator('body').textContent(), /Tavrel test workspace/);
    await page.screenshot({ path: screenshotPath('workspace-app-tab.png') });

    // Two connect requests within a second give one connect, sent to the
    // frame's own origin with the recovery policy.
    const origin = new URL(handle.workspaceUrl).origin;
    await frame.evaluate(() => {
      parent.postMessage({ source: 'app-stream', type: 'connect_required', reason: 'agent-health-ready' }, '*');
      parent.postMessage({ source: 'app-stream', type: 'connect_required', reason: 'agent-health-ready' }, '*');
    });
    await frame.waitForFunction(() => window.__received.some((m) => m.data?.type === 'app_stream_connect'));
    await sleep(300);
    const connects = await connectsIn(frame);
    assert.equal(connects.length, 1);
    assert.deepEqual(connects[0].data, {
      type: 'app_stream_connect',
      source: 'tavrel',
      schemaVersion: 1,
      recoveryPolicy: { firstFrameEligibilityMs: 90000, requestCooldownMs: 60000, rotationCooldownMs: 300000 },
    });
    assert.equal(connects[0].origin, new URL(tavrel.bridge.url).origin);

    // The same message from the frame once it went to another host is
    // nobody's: no connect, no error line. (The other host serves on one of
    // the ports that the page's policy lets its frames load, the ports of
    // this run's apps' pages; one no app uses now.)
    await sleep(1100);
    const appPort = Number(new URL(handle.workspaceUrl).port);
    assert.ok(page.framedPorts.includes(appPort), `${appPort} is among ${page.framedPorts}`);
    assert.ok(page.framedPorts.length >= 16, page.framedPorts.join(' '));
    const { url: elsewhere } = await otherServer(t, page.framedPorts.filter((p) => p !== appPort));
    const moved = await navigateFrame(page, handle.sessionId, elsewhere);
    assert.notEqual(new URL(moved.url()).origin, origin);
    await moved.evaluate(() => {
      window.__received = [];
      window.addEventListener('message', (e) => window.__received.push({ data: e.data, origin: e.origin }));
      parent.postMessage({ source: 'app-stream', type: 'connect_required' }, '*');
      parent.postMessage({ source: 'app-stream', type: 'stream_error', message: 'from elsewhere' }, '*');
    });
    await sleep(500);
    assert.deepEqual(await connectsIn(moved), []);
    assert.equal(await page.getByText('from elsewhere').count(), 0);

    // Back at its own origin, its stream error reaches the error line.
    const back = await navigateFrame(page, handle.sessionId, handle.workspaceUrl);
    await back.evaluate(() => parent.postMessage({ source: 'app-stream', type: 'stream_error', message: 'The stream stopped.' }, '*'));
    await page.getByTestId('error-line').getByText('The stream stopped.').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__policyRefusals), []);

    // An app's frame sent to any other loopback server (another program's
    // page here; Tavrel's own bridge is not among the ports either) loads
    // nothing: the policy refuses it.
    assert.ok(!page.framedPorts.includes(Number(new URL(tavrel.bridge.url).port)));
    const { server: outside, url: outsideUrl } = await otherServer(t);
    assert.ok(!page.framedPorts.includes(outside.address().port));
    await back.evaluate((a) => (location.href = a), outsideUrl).catch(() => {});
    const port = `:${outside.address().port}`;
    await page.waitForFunction((p) => window.__policyRefusals.some((r) => r.startsWith('frame-src') && r.includes(p)), port);
    assert.equal(outside.requests, 0, 'the other server was never asked');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('opened from the page on the test runner ends its launch at once: the runtime shows no app', async () => {
    const project = await callTavrel('CreateProject', { name: 'No app here', origin: 'blank', capsuleId: 'document-tavrel' });
    const { context, page, problems } = await openPage();
    await page.getByRole('option', { name: /No app here/ }).click();
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    const dir = projectRecords(tavrel).find((p) => p.record.id === project.id).dir;
    const [, events] = await readyLaunch(dir, { ms: 20_000 });
    assert.equal(events.find((e) => e.kind === 'ready').detail, 'The test runtime shows no app.');
    const frame = page.frameLocator('iframe.workspace-frame.current');
    await frame.getByText('The test runtime shows no app.').waitFor();
    await page.screenshot({ path: screenshotPath('workspace-test-runtime.png') });
    const session = (await callTavrel('GetAppState')).activeSessions.find((h) => h.projectId === project.id);
    await callTavrel('StopSession', session.sessionId);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('closes from its tab with saving, and the project records the session stopped', async () => {
    const { project, handle } = await openApp('Letter');
    const { context, page, problems } = await openPage();
    await page.getByRole('tab', { name: 'Letter' }).waitFor();
    await page.getByRole('button', { name: 'Close Letter' }).click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.getByText('The app stops. Work not saved in the app may be lost.').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('tab', { name: 'Letter' }).waitFor({ state: 'detached' });
    await page.locator(`iframe[data-session-id="${handle.sessionId}"]`).waitFor({ state: 'detached' });
    await page.getByTestId('home-view').waitFor();
    assert.deepEqual(await callTavrel('ListSessions'), []);
    const stored = projectRecords(tavrel).find((p) => p.record.id === project.id);
    const session = stored.record.sessions.find((s) => s.sessionId === handle.sessionId);
    assert.equal(session.status, 'stopped');
    // The stop is in the session's launch trace.
    const traces = fs
      .readdirSync(stored.dir, { recursive: true })
      .map(String)
      .filter((f) => f.endsWith('.jsonl'))
      .flatMap((f) => fs.readFileSync(path.join(stored.dir, f), 'utf8').trim().split('\n').map((l) => JSON.parse(l)));
    assert.ok(
      traces.some((e) => e.sessionId === handle.sessionId && e.phase === 'stop-requested' && e.detail === 'Workspace stop requested.'),
      JSON.stringify(traces),
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('takes dropped files on home as a new project', async () => {
    const { context, page, problems } = await openPage();
    await page.getByTestId('home-view').waitFor();
    const folder = fs.mkdtempSync(path.join(tavrel.dir, 'dropped-'));
    const paths = ['cover.odt', 'notes.odt'].map((name) => {
      const p = path.join(folder, name);
      fs.writeFileSync(p, `dropped ${name}`);
      return p;
    });
    const before = new Set(projectRecords(tavrel).map((p) => p.record.id));
    await dropFiles(paths);
    await page.getByTestId('notice-line').waitFor();
    const made = projectRecords(tavrel).filter((p) => !before.has(p.record.id));
    assert.equal(made.length, 1);
    const stored = fs.readdirSync(made[0].dir, { recursive: true }).map(String);
    for (const name of ['cover.odt', 'notes.odt']) assert.ok(stored.some((f) => f.endsWith(name)), `${name} is not in ${stored}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('takes three dropped files as uploads into the app shown', async (t) => {
    const { handle } = await openApp('Drops');
    t.after(() => callTavrel('StopSession', handle.sessionId));
    const { context, page, problems } = await openPage();
    await page.getByRole('tab', { name: 'Drops' }).waitFor();
    const folder = fs.mkdtempSync(path.join(tavrel.dir, 'dropped-'));
    const paths = ['one.txt', 'two.png', 'three.md'].map((name) => {
      const p = path.join(folder, name);
      fs.writeFileSync(p, `dropped ${name}`);
      return p;
    });
    await dropFiles(paths);
    await page.getByTestId('notice-line').getByText('Uploaded 3 files.').waitFor();
    const listed = (await callTavrel('ListFiles', handle.sessionId)).map((f) => f.name);
    for (const name of ['one.txt', 'two.png', 'three.md']) assert.ok(listed.includes(name), `${name} is not in ${listed}`);
    assert.deepEqual(problems, []);
    await context.close();
  });
  it('sends a file to another open app, and saves a file its frame asks to save', async (t) => {
    const a = await openApp('Sketch');
    const b = await openApp('Album');
    t.after(async () => {
      await callTavrel('StopSession', a.handle.sessionId);
      await callTavrel('StopSession', b.handle.sessionId);
    });
    const folder = fs.mkdtempSync(path.join(tavrel.dir, 'send-'));
    const local = path.join(folder, 'cat.png');
    fs.writeFileSync(local, 'a cat');
    await callTavrel('UploadSessionFile', a.handle.sessionId, local, '', '');
    const { context, page, problems } = await openPage();
    await page.getByRole('tab', { name: 'Sketch' }).click();
    await page.getByRole('button', { name: 'Sketch actions' }).click();
    await page.getByRole('menuitem', { name: 'Send a file to…' }).click();
    const dialog = page.getByTestId('send-file-dialog');
    await dialog.getByText("Copies a file from Sketch into another open app's project, in the same folder.").waitFor();
    // Its choices are the page's own fields, drawn as every other field.
    for (const name of ['File', 'Send to']) {
      const look = await dialog.getByLabel(name).evaluate((el) => ({ inField: !!el.closest('label.field'), padding: getComputedStyle(el).paddingLeft }));
      assert.deepEqual(look, { inField: true, padding: '10px' }, name);
    }
    await page.screenshot({ path: screenshotPath('send-file-dialog.png') });
    await dialog.getByRole('button', { name: 'Send' }).click();
    await page.getByTestId('notice-line').getByText('Sent cat.png to Album.').waitFor();
    assert.ok((await callTavrel('ListFiles', b.handle.sessionId)).some((f) => f.name === 'cat.png'));

    // The app's own save request: the file lands where the dialog says.
    const target = path.join(folder, 'saved-cat.png');
    await scriptDialog(tavrel, { path: target });
    const frame = await watchedFrame(page, a.handle.sessionId);
    await frame.evaluate(() =>
      parent.postMessage({ source: 'app-stream', type: 'session_save_file', schemaVersion: 1, path: ' cat.png ', name: 'cat.png', kind: 'file' }, '*'),
    );
    await page.getByTestId('notice-line').getByText('Downloaded saved-cat.png.').waitFor();
    // The test runner's download writes a stand-in text naming the file.
    assert.equal(fs.readFileSync(target, 'utf8'), 'test workspace file: cat.png');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('an open app on the host podman runner', { skip: capsuleRoadReady() ? false : 'podman or the test catalog tool is missing' }, () => {
  let capsuleTavrel;
  before(async () => {
    capsuleTavrel = await startTavrel({ capsule: true, settings: { appearance: 'brannoc-dark', welcomeDone: true } });
  });
  after(async () => {
    const state = await capsuleTavrel?.call('GetAppState').catch(() => ({ activeSessions: [] }));
    for (const h of state?.activeSessions ?? []) await capsuleTavrel.call('StopSession', h.sessionId).catch(() => {});
    await capsuleTavrel?.stop();
  });

  it('shows the capsule\'s workspace address in the tab Open made, and closes it with saving', async () => {
    const project = await capsuleTavrel.call('CreateProject', { name: 'Capsule road', origin: 'blank', capsuleId: 'testcapsule' });
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(capsuleTavrel.pageAddress);
    await page.getByRole('option', { name: /Capsule road/ }).click();
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();

    const tab = page.getByRole('tab', { name: 'Capsule road' });
    await tab.waitFor({ timeout: 120_000 });
    const element = page.locator('iframe.workspace-frame.current');
    await element.waitFor({ state: 'attached', timeout: 120_000 });
    const sessionId = await element.getAttribute('data-session-id');
    const handle = (await capsuleTavrel.call('GetAppState')).activeSessions.find((h) => h.sessionId === sessionId);
    assert.equal(handle.projectId, project.id);
    assert.equal(await element.getAttribute('src'), handle.workspaceUrl);
    // The frame shows the capsule's workspace page through the session's
    // proxy.
    const frame = await (await element.elementHandle()).contentFrame();
    await frame.waitForLoadState();
    assert.equal(new URL(frame.url()).origin, new URL(handle.workspaceUrl).origin);
    assert.equal(await tab.getAttribute('aria-selected'), 'true');
    await page.screenshot({ path: screenshotPath('workspace-capsule-tab.png') });

    await page.getByRole('button', { name: 'Close Capsule road' }).click();
    const dialog = page.getByTestId('confirm-dialog');
    // Whether the app is still loading (the close cancels its launch) or
    // ready, the session stops; an app that does not save on close asks
    // first.
    if (!handle.savesOnClose) await dialog.getByRole('button', { name: 'Close' }).click({ timeout: 3000 }).catch(() => {});
    await tab.waitFor({ state: 'detached', timeout: 60_000 });
    const summary = projectRecords(capsuleTavrel).find((p) => p.record.id === project.id).record.sessions.find((s) => s.sessionId === sessionId);
    assert.equal(summary.status, 'stopped');
    const dir = projectRecords(capsuleTavrel).find((p) => p.record.id === project.id).dir;
    // The app saved before it stopped, and its save is back in the project.
    assert.match(fs.readFileSync(path.join(dir, 'working/saved-on-stop.txt'), 'utf8'), /close/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('hands a prompt project\'s first session its prompt once, and not its next session', async () => {
    const prompt = 'Add a heading that says Tavrel prompt check.';
    const project = await capsuleTavrel.call('CreateProject', { name: 'Prompt road', origin: 'tavrel', capsuleId: 'testcapsule', creationIntent: 'prompt-first', prompt });
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // Every line the page shows, in order.
    const watchLines = () =>
      page.evaluate(() => {
        window.__lines = [];
        const note = () => {
          for (const el of document.querySelectorAll('[data-testid="notice-line"], [data-testid="error-line"]')) {
            const t = el.textContent.trim();
            if (t && window.__lines.at(-1) !== t) window.__lines.push(t);
          }
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
    const lines = () => page.evaluate(() => window.__lines);
    const open = async () => {
      await page.goto(capsuleTavrel.pageAddress);
      await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
      await watchLines();
      await page.getByRole('option', { name: /Prompt road/ }).click();
      await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
      const element = page.locator('iframe.workspace-frame.current');
      await element.waitFor({ state: 'attached', timeout: 120_000 });
      await page.getByTestId('launch-screen').waitFor({ state: 'detached', timeout: 180_000 });
      return { sessionId: await element.getAttribute('data-session-id'), workspace: page.frameLocator('iframe.workspace-frame.current') };
    };
    const close = async () => {
      await page.getByRole('button', { name: 'Close Prompt road' }).click();
      await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Close' }).click({ timeout: 3000 }).catch(() => {});
      await page.getByRole('tab', { name: 'Prompt road' }).waitFor({ state: 'detached', timeout: 60_000 });
    };
    const dir = projectRecords(capsuleTavrel).find((p) => p.record.id === project.id).dir;

    // The first session: the app's Chat gets the prompt and finishes it.
    const first = await open();
    await first.workspace.getByTestId('test-capsule-prompt').filter({ hasText: `Chat answered: ${prompt}` }).waitFor({ timeout: 30_000 });
    await page.getByTestId('notice-line').filter({ hasText: "The app's AI finished your prompt. Its reply is in the app's Chat." }).waitFor();
    await page.screenshot({ path: screenshotPath('prompt-handoff.png') });
    assert.deepEqual((await lines()).filter((l) => /prompt/i.test(l)), [
      "The app's AI is working on your prompt in its Chat.",
      "The app's AI finished your prompt. Its reply is in the app's Chat.",
    ]);
    await close();
    assert.equal(fs.readFileSync(path.join(dir, 'working/prompt-heading.md'), 'utf8'), '# Tavrel prompt check\n');

    // A fresh page opens the project again: it has a session now, so no
    // prompt goes (the app would answer one that the conversation started).
    const second = await open();
    assert.notEqual(second.sessionId, first.sessionId);
    await second.workspace.getByTestId('test-capsule-workspace').waitFor();
    await sleep(4000); // longer than the page's first repeat of a prompt
    assert.equal(await second.workspace.getByTestId('test-capsule-prompt').count(), 0);
    assert.deepEqual((await lines()).filter((l) => /prompt/i.test(l)), []);
    await close();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('restarts from its tab with the app\'s last picture behind the launch, which fades once the new session is ready', async () => {
    const project = await capsuleTavrel.call('CreateProject', { name: 'Restart road', origin: 'blank', capsuleId: 'testcapsule' });
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(capsuleTavrel.pageAddress);
    await page.getByRole('option', { name: /Restart road/ }).click();
    await page.getByTestId('project-page').getByRole('button', { name: 'Open', exact: true }).click();
    const dir = projectRecords(capsuleTavrel).find((p) => p.record.id === project.id).dir;
    const [firstLaunch] = await readyLaunch(dir);
    await page.getByTestId('launch-screen').waitFor({ state: 'detached', timeout: 10_000 });
    const first = (await capsuleTavrel.call('GetAppState')).activeSessions.find((h) => h.projectId === project.id);

    // What the overlay goes through, as the page shows it.
    await page.evaluate(() => {
      window.__overlay = [];
      const note = () => {
        const o = document.querySelector('[data-testid="workspace-last-picture"]');
        const seen = !o ? 'gone' : o.classList.contains('leaving') ? 'leaving' : 'shown';
        if (window.__overlay.at(-1) !== seen && (seen !== 'gone' || window.__overlay.length > 0)) window.__overlay.push(seen);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    });
    await page.getByRole('button', { name: 'Restart road actions' }).click();
    await page.getByRole('menuitem', { name: /^Restart/ }).click();
    if (!first.savesOnClose) {
      const dialog = page.getByTestId('confirm-dialog');
      await dialog.getByText('The app closes and opens again. Work not saved in the app may be lost.').waitFor();
      await dialog.getByRole('button', { name: 'Restart' }).click();
    }

    // The app's last picture, a JPEG of its canvas, shows behind the
    // restart's launch screen.
    const asked = await waitFor(
      () => Object.entries(launchTraces(dir)).find(([id]) => id !== firstLaunch)?.[1].find((e) => e.phase === 'last-picture'),
      'the restart\'s launch',
      30_000,
    );
    assert.equal(asked.detail, "Restart: the app's last picture shows behind the launch screen.");
    const overlay = page.getByTestId('workspace-last-picture');
    await overlay.waitFor();
    await page.locator('.workspace-launch-layer.over-last-picture [data-testid="launch-screen"]').waitFor();
    // Once behind the whole layer, not a second time inside the screen.
    assert.equal(await page.locator('.launch-picture').isVisible(), false);
    const picture = await overlay.locator('img').evaluate(async (img) => {
      await img.decode();
      return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
    });
    assert.match(picture.src, /^blob:/);
    assert.deepEqual([picture.width, picture.height], [320, 180]);
    await page.screenshot({ path: screenshotPath('restart-last-picture.png') });

    // The old session stops for a restart (the app saves, and says why),
    // and a new one runs to ready; the picture fades and goes.
    await readyLaunch(dir, { earlier: [firstLaunch] });
    await overlay.waitFor({ state: 'detached', timeout: 10_000 });
    assert.deepEqual(await page.evaluate(() => window.__overlay), ['shown', 'leaving', 'gone']);
    const running = (await capsuleTavrel.call('GetAppState')).activeSessions.filter((h) => h.projectId === project.id);
    assert.equal(running.length, 1);
    assert.notEqual(running[0].sessionId, first.sessionId);
    await waitFor(() => sessionContainers(first.sessionId).length === 0, 'the first session\'s container to go', 30_000);
    const stored = projectRecords(capsuleTavrel).find((p) => p.record.id === project.id);
    assert.equal(stored.record.sessions.find((s) => s.sessionId === first.sessionId)?.status, 'stopped');
    assert.equal(fs.readFileSync(path.join(stored.dir, 'working/saved-on-stop.txt'), 'utf8'), 'restart\n');
    const frame = page.frameLocator(`iframe.workspace-frame.current[data-session-id="${running[0].sessionId}"]`);
    assert.match(await frame.getByTestId('test-capsule-workspace').textContent(), /Test capsule workspace/);
    await capsuleTavrel.call('StopSession', running[0].sessionId);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
