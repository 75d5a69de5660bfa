// Starts a Tavrel of its own for the page's browser tests: the browser
// bridge on a loopback port, every folder of its data in a fresh temporary
// folder, and no outside service reachable.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');

export const program = process.env.TAVREL_PROGRAM || path.join(repoRoot, 'build/src/app/tavrel');
export const artifacts = process.env.TAVREL_ARTIFACTS || path.join(repoRoot, 'build/artifacts');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ends a child the test started (SIGTERM, then SIGKILL after `graceMs`)
// and removes its temporary folder, if given.
async function stopChild(child, exited, dir, graceMs) {
  if (!exited()) {
    child.kill('SIGTERM');
    for (let waited = 0; waited < graceMs && !exited(); waited += 50) await sleep(50);
    if (!exited()) child.kill('SIGKILL');
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

export const catalogTool =
  process.env.TAVREL_TEST_CATALOG_TOOL || path.join(repoRoot, 'build/testing/capsuleimage/tavrel_test_capsule_catalog');
const registryProgram = '/usr/bin/docker-registry';

// True when the real road can run here: podman, the catalog tool and the
// registry server.
export function capsuleRoadReady({ registry = false } = {}) {
  if (!fs.existsSync('/usr/bin/podman') || !fs.existsSync(catalogTool)) return false;
  return !registry || fs.existsSync(registryProgram);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Debian's docker-registry on a loopback port, its store in `dir`.
async function startRegistry(dir) {
  const port = await freePort();
  const host = `127.0.0.1:${port}`;
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const config = path.join(dir, 'config.yml');
  fs.writeFileSync(
    config,
    `version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: ${dir}/data\nhttp:\n  addr: ${host}\n`,
    { mode: 0o600 },
  );
  const log = fs.openSync(path.join(dir, 'registry.log'), 'w');
  const child = spawn(registryProgram, ['serve', config], { stdio: ['ignore', log, log] });
  let exited = false;
  child.on('exit', () => (exited = true));
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`http://${host}/v2/`);
      if (r.ok) break;
    } catch {
      // not yet
    }
    if (exited) throw new Error(`docker-registry ended:\n${fs.readFileSync(path.join(dir, 'registry.log'), 'utf8')}`);
    await sleep(100);
  }
  return {
    host,
    stop: () => stopChild(child, () => exited, null, 5_000),
  };
}

const sampleAppScript = path.join(repoRoot, 'scripts/sample-app');

// The runner scripts/run opens apps on unless Developer settings name another.
export function runScriptProvider() {
  const text = fs.readFileSync(path.join(repoRoot, 'scripts/run'), 'utf8');
  const m = text.match(/TAVREL_PROVIDER="\$\{TAVREL_PROVIDER:-([a-z-]+)\}"/);
  if (!m) throw new Error('scripts/run names no provider');
  return m[1];
}

// Publishes the sample app as scripts/run does (scripts/sample-app), its
// files under `dir`: the environment Tavrel needs and the registry's host.
function startSampleApp(dir) {
  let out;
  try {
    out = execFileSync(sampleAppScript, ['start', dir, catalogTool], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`the sample app was not published: ${e.stderr || e.message}`);
  }
  const values = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  return {
    env: { TAVREL_CATALOG_FILE: values.TAVREL_CATALOG_FILE, CONTAINERS_REGISTRIES_CONF: values.CONTAINERS_REGISTRIES_CONF },
    host: values.SAMPLE_APP_REGISTRY,
    stop: () => execFileSync(sampleAppScript, ['stop', dir], { stdio: 'ignore' }),
  };
}

// Starts Tavrel over the browser bridge. With `capsule`, it runs apps on the
// host's podman ("host-podman" runner) from a catalog holding the test
// capsule ("testcapsule") and one whose app ends at once ("exitscapsule");
// `registry` adds "downloadcapsule", whose image
// only a registry on loopback holds, and `withDefault` the built-in apps.
// `env` adds variables of the caller's own; `args` follow "--browser" on
// Tavrel's command line (files to open). With `managed` the apps run on the
// product's own runner instead (the development runners off): the
// computer's podman in a runtime root of the test's own, which Tavrel's
// --remove-runtime takes away at the stop. `sample` starts it the way
// scripts/run does: the sample app published by scripts/sample-app beside
// the built-in apps, the development runners on, and scripts/run's runner
// (the managed one in a runtime root of the test's own, taken away at the
// stop as with `managed`).
export async function startTavrel({
  settings, capsule = false, registry = false, withDefault = false, managed = false, sample = false, env: callerEnv = {}, args: extraArgs = [],
} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-page-'));
  fs.mkdirSync(path.join(dir, 'data'), { mode: 0o700 });
  const extraEnv = { ...callerEnv };
  let reg = null;
  let pushed = '';
  if (capsule) {
    settings = managed ? { ...settings } : { provider: 'host-podman', ...settings };
    const catalogFile = path.join(dir, 'catalog.json');
    const args = ['--out', catalogFile];
    if (registry) {
      reg = await startRegistry(path.join(dir, 'registry'));
      args.push('--registry', reg.host);
      const conf = path.join(dir, 'registries.conf');
      fs.writeFileSync(conf, `[[registry]]\nlocation = "${reg.host}"\ninsecure = true\n`);
      extraEnv.CONTAINERS_REGISTRIES_CONF = conf;
    }
    if (withDefault) args.push('--with-default');
    try {
      execFileSync(catalogTool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (e) {
      await reg?.stop();
      throw new Error(`the test catalog was not written: ${e.stderr || e.message}`);
    }
    if (reg) pushed = `${reg.host}/tavrel/test-capsule-download`;
    extraEnv.TAVREL_CATALOG_FILE = catalogFile;
    if (!managed) extraEnv.TAVREL_ENABLE_DEV_PROVIDERS = '1';
  }
  let sampleApp = null;
  // Whether apps run in a managed runtime of the test's own.
  let ownRuntime = managed;
  if (sample) {
    sampleApp = startSampleApp(path.join(dir, 'sample-app'));
    const provider = runScriptProvider();
    Object.assign(extraEnv, sampleApp.env, { TAVREL_ENABLE_DEV_PROVIDERS: '1', TAVREL_PROVIDER: provider });
    ownRuntime = provider === 'managed';
    pushed = `${sampleApp.host}/tavrel/sample-app`;
  }
  if (settings) fs.writeFileSync(path.join(dir, 'data/settings.json'), JSON.stringify({ schemaVersion: 1, ...settings }), { mode: 0o600 });
  const info = path.join(dir, 'bridge.json');
  const env = {
    ...process.env,
    TAVREL_UI_BRIDGE: '127.0.0.1:0',
    TAVREL_UI_BRIDGE_FILE: info,
    TAVREL_UI_BRIDGE_TEST: '1',
    TAVREL_SETTINGS_PATH: path.join(dir, 'data/settings.json'),
    TAVREL_PROJECT_ROOT: path.join(dir, 'projects'),
    TAVREL_MANAGED_RUNTIME_ROOT: path.join(dir, 'runtime'),
    TAVREL_MANAGED_PODMAN_BIN: path.join(dir, 'no-podman'),
    // Without `managed` the managed runtime has no client and stays away
    // from the computer's podman.
    TAVREL_MANAGED_RUNTIME_MACHINE: 'podman-machine',
    TAVREL_CATALOG_CACHE_DIR: path.join(dir, 'catalog-cache'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    TAVREL_WORKER_URL: 'http://127.0.0.1:9/',
    HTTPS_PROXY: 'http://127.0.0.1:9',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    ...extraEnv,
  };
  if (ownRuntime) {
    env.TAVREL_MANAGED_RUNTIME_MACHINE = 'computer';
    delete env.TAVREL_MANAGED_PODMAN_BIN;
  }
  if (managed) delete env.TAVREL_ENABLE_DEV_PROVIDERS;
  const log = fs.openSync(path.join(dir, 'output.txt'), 'w');
  const child = spawn(program, ['--browser', ...extraArgs], { env, stdio: ['ignore', log, log] });
  let exited = null;
  child.on('exit', (code, signal) => (exited = { code, signal }));
  for (let i = 0; i < 600 && !fs.existsSync(info); i++) {
    if (exited) break;
    await sleep(100);
  }
  if (!fs.existsSync(info)) {
    child.kill('SIGKILL');
    await reg?.stop();
    sampleApp?.stop();
    throw new Error(`Tavrel did not start its bridge:\n${fs.readFileSync(path.join(dir, 'output.txt'), 'utf8')}`);
  }
  let bridge;
  for (let i = 0; i < 50; i++) {
    try {
      bridge = JSON.parse(fs.readFileSync(info, 'utf8'));
      break;
    } catch {
      await sleep(50);
    }
  }
  const url = new URL(bridge.url);
  if (url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') throw new Error(`the bridge is not on loopback: ${bridge.url}`);
  return {
    dir,
    bridge,
    registry: reg?.host ?? sampleApp?.host ?? '',
    // Ends the sample app's registry early, so its download cannot be reached.
    stopSampleRegistry: () => sampleApp?.stop(),
    // Calls a bound operation the way the page does.
    async call(op, ...args) {
      const r = await fetch(`${bridge.url.replace(/\/$/, '')}/__tavrel/call/${op}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const answer = await r.json();
      if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
      return answer.result;
    },
    pageAddress: `${bridge.url.replace(/\/$/, '')}/#bridge=${bridge.token}`,
    output: () => fs.readFileSync(path.join(dir, 'output.txt'), 'utf8'),
    // The managed runtime's own podman command (its store, not the computer's).
    runtimePodman(args) {
      const conf = path.join(dir, 'runtime/config/containers');
      return execFileSync('/usr/bin/podman', args, {
        encoding: 'utf8',
        env: {
          PATH: '/usr/bin:/bin', HOME: path.join(dir, 'runtime/home'), XDG_RUNTIME_DIR: path.join(dir, 'runtime/run'),
          CONTAINERS_CONF: path.join(conf, 'containers.conf'), CONTAINERS_STORAGE_CONF: path.join(conf, 'storage.conf'),
          CONTAINERS_REGISTRIES_CONF: path.join(conf, 'registries.conf'),
        },
      });
    },
    async stop() {
      await stopChild(child, () => exited, null, 30_000);
      if (ownRuntime) execFileSync(program, ['--remove-runtime'], { env, stdio: 'ignore' });
      await reg?.stop();
      sampleApp?.stop();
      // The managed runtime's store went with its root; the computer's own
      // holds what host-podman pulled.
      if (pushed && !ownRuntime) removePulledImages(pushed);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Removes what a download test pulled into podman's store.
function removePulledImages(repository) {
  try {
    const names = execFileSync('/usr/bin/podman', ['images', '--format', '{{.Repository}}:{{.Tag}}'], { encoding: 'utf8' })
      .split('\n')
      .filter((n) => n.startsWith(`${repository}:`));
    if (names.length) execFileSync('/usr/bin/podman', ['image', 'rm', ...names], { stdio: 'ignore' });
  } catch {
    // nothing pulled, or already gone
  }
}

// The containers podman runs for a session, by the session id in their name.
export function sessionContainers(sessionId) {
  const out = execFileSync('/usr/bin/podman', ['ps', '-a', '--format', '{{.Names}}'], { encoding: 'utf8' });
  return out.split('\n').filter((n) => n && n.includes(sessionId));
}

export const fakeWorkerProgram = process.env.TAVREL_FAKE_WORKER || path.join(repoRoot, 'build/testing/fakeworker/tavrel_fake_worker');

// Starts the fake Worker the service tests use, as a program on loopback.
// `serve(routes)` scripts its answers ({method, path, status, json | text,
// headers, cors}); `requests()` is what it got.
export async function startFakeWorker() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-worker-'));
  const info = path.join(dir, 'worker.json');
  const log = fs.openSync(path.join(dir, 'output.txt'), 'w');
  const child = spawn(fakeWorkerProgram, [info], { env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: ['ignore', log, log] });
  let exited = false;
  child.on('exit', () => (exited = true));
  for (let i = 0; i < 100 && !fs.existsSync(info) && !exited; i++) await sleep(50);
  if (!fs.existsSync(info)) {
    child.kill('SIGKILL');
    throw new Error(`the fake Worker did not start:\n${fs.readFileSync(path.join(dir, 'output.txt'), 'utf8')}`);
  }
  const { url } = JSON.parse(fs.readFileSync(info, 'utf8'));
  return {
    url,
    async serve(routes) {
      const r = await fetch(`${url}/__fake/routes`, { method: 'POST', body: JSON.stringify(routes) });
      if (!r.ok) throw new Error(`the fake Worker refused its script: ${await r.text()}`);
    },
    async requests() {
      return (await fetch(`${url}/__fake/requests`)).json();
    },
    stop: () => stopChild(child, () => exited, dir, 5_000),
  };
}

// Calls one of Tavrel's bound operations over the bridge, as the page does.
export function callTavrel(tavrel, op, args = []) {
  return tavrel.call(op, ...args);
}

export function findChromium() {
  if (process.env.TAVREL_CHROMIUM) return process.env.TAVREL_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {
      // next
    }
  }
  throw new Error('no Chromium on PATH (scripts/setup installs Debian\'s chromium)');
}

export async function launchBrowser() {
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-chromium-'));
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(userData, { recursive: true, force: true });
    },
  };
}

// Has every page of `target` (a context or a page) keep what its policy
// refuses, with the address refused, in window.__policyRefusals.
export function watchPolicyRefusals(target) {
  return target.addInitScript(() => {
    window.__policyRefusals = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyRefusals.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
}
// The sources that the directive `name` of a Content-Security-Policy names.
export const policyDirective = (policy, name) =>
  policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === name)?.slice(1) ?? [];

// Records the bound calls the page makes, in order, as `page.calls`
// ({op, args}), and the answers as they come, as `page.answered`.
export function recordCalls(page) {
  const read = (r) => ({ op: r.url().split('/__tavrel/call/')[1], args: JSON.parse(r.postData() || '[]') });
  page.calls = [];
  page.answered = [];
  page.on('request', (r) => r.url().includes('/__tavrel/call/') && page.calls.push(read(r)));
  page.on('response', (r) => r.url().includes('/__tavrel/call/') && page.answered.push(read(r.request())));
}

// Holds the page's calls of `op`: each goes to Tavrel at once, but its answer
// reaches the page only after `release()`. `result()` is the last answer
// Tavrel gave (undefined until one came).
export async function holdAnswers(page, op) {
  let release;
  const held = new Promise((r) => (release = r));
  let result;
  await page.route(`**/__tavrel/call/${op}`, async (route) => {
    const response = await route.fetch();
    result = (await response.json()).result;
    await held;
    await route.fulfill({ response });
  });
  return { release, result: () => result };
}

export function screenshotPath(name) {
  fs.mkdirSync(artifacts, { recursive: true });
  return path.join(artifacts, name);
}

// Queues the answer of the next dialog Tavrel shows ({path}, {paths} or
// {cancel: true}).
export async function scriptDialog(tavrel, answer) {
  const r = await fetch(`${tavrel.bridge.url.replace(/\/$/, '')}/__tavrel/test/dialog`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${tavrel.bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(answer),
  });
  if (!r.ok) throw new Error(`the dialog answer was refused: ${r.status} ${await r.text()}`);
}

// The project records under the test Tavrel's project folder, by name.
export function projectRecords(tavrel) {
  const root = path.join(tavrel.dir, 'projects');
  if (!fs.existsSync(root)) return [];
  const out = [];
  for (const name of fs.readdirSync(root)) {
    const file = path.join(root, name, 'project.json');
    if (fs.existsSync(file)) out.push({ dir: path.join(root, name), record: JSON.parse(fs.readFileSync(file, 'utf8')) });
  }
  return out;
}

// Polls `check` until it gives something true, and gives that.
export async function waitFor(check, what, ms = 60_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await check();
    if (v) return v;
    await sleep(200);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// The launch trace files of a project, by launch id.
export function launchTraces(projectDir) {
  const found = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (path.basename(dir) === 'launches' && e.name.endsWith('.jsonl')) {
        found[e.name.replace(/\.jsonl$/, '')] = fs
          .readFileSync(p, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l));
      }
    }
  };
  walk(projectDir);
  return found;
}

// Waits for a launch of the project, other than those in `earlier`, to be
// ready, and gives its id and events; a launch error fails at once.
// A launch that does not get there fails with the end of its trace.
export async function readyLaunch(projectDir, { earlier = [], ms = 180_000 } = {}) {
  let seen = [];
  try {
    return await waitFor(() => {
      for (const [id, events] of Object.entries(launchTraces(projectDir))) {
        if (earlier.includes(id)) continue;
        seen = events;
        const failed = events.find((e) => e.kind === 'error');
        if (failed) assert.fail(`the launch failed: ${failed.phase}: ${failed.detail}`);
        if (events.some((e) => e.kind === 'ready')) return [id, events];
      }
      return undefined;
    }, 'the launch to be ready', ms);
  } catch (e) {
    if (!String(e?.message).startsWith('timed out')) throw e;
    const end = seen.slice(-4).map((x) => [x.kind, x.phase, x.detail].filter(Boolean).join(' ')).join('; ');
    assert.fail(`timed out waiting for the launch to be ready; its trace ends: ${end || '(no trace)'}`);
  }
}

// Checks that the session's current frame shows the test capsule's
// workspace page at the session's address with its display playing.
export async function assertCapsulePagePlays(page, session) {
  const element = page.locator(`iframe.workspace-frame.current[data-session-id="${session.sessionId}"]`);
  assert.equal(await element.getAttribute('src'), session.workspaceUrl);
  const workspace = page.frameLocator(`iframe.workspace-frame[data-session-id="${session.sessionId}"]`);
  assert.match(await workspace.getByTestId('test-capsule-workspace').textContent(), /Test capsule workspace/);
  const video = workspace.frameLocator('[data-testid="selkies-frame"]').locator('video');
  assert.ok(await video.evaluate((v) => !v.paused && v.readyState >= 2 && v.videoWidth > 0), 'the display plays');
  return workspace;
}

// Whether a failure is Chromium dropping a request under way because the
// computer's network changed, as it does when podman brings up or takes
// down a session's bridge: the machine's doing, not the page's.
export const networkChanged = (text) => String(text).includes('ERR_NETWORK_CHANGED');

// Reloads the page; a load the network change dropped (which leaves
// Chromium's error page behind) is tried again.
export async function reloadPage(page, address = page.url()) {
  for (let tries = 1; ; tries++) {
    try {
      return await (tries === 1 ? page.reload() : page.goto(address));
    } catch (e) {
      if (tries >= 3 || !(networkChanged(e?.message) || String(e?.message).includes('Not attached to an active page'))) throw e;
    }
  }
}

// Waits until the page runs no operation.
export const pageIdle = (page) => page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');

// A fresh page of `browser` (a playwright browser) on Tavrel's home view,
// idle; `problems` gathers the page's uncaught errors. `beforeLoad(page)`
// runs before the page loads (routes, call records).
export async function openHomePage(browser, tavrel, { beforeLoad, ...options } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark', ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await beforeLoad?.(page);
  await page.goto(tavrel.pageAddress);
  await page.getByTestId('home-view').waitFor();
  await pageIdle(page);
  return { context, page, problems };
}
