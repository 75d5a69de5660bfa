// The page against a real Tavrel over the browser bridge, in Debian's
// Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, networkChanged, screenshotPath, startTavrel } from './tavrel.mjs';

let tavrel;
let browser;

before(async () => {
  tavrel = await startTavrel({ settings: { appearance: 'system', welcomeDone: true } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await tavrel?.stop();
});

async function openPage(options = {}) {
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const outside = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!['127.0.0.1', 'localhost'].includes(u.hostname) && u.protocol !== 'data:') outside.push(r.url());
  });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const events = page.waitForResponse((r) => r.url().endsWith('/__tavrel/events'));
  await page.goto(tavrel.pageAddress);
  return { context, page, outside, problems, events };
}

describe('the page over the bridge', () => {
  it('loads the shell, its state and its fonts from Tavrel alone', async () => {
    const { context, page, outside, problems, events } = await openPage({ colorScheme: 'dark' });
    const stream = await events;
    assert.equal(stream.status(), 200);
    assert.match(stream.headers()['content-type'], /^text\/event-stream/);
    await page.getByTestId('home-view').waitFor();
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    assert.equal(await page.title(), 'Brannoc Tavrel');
    assert.ok(await page.getByRole('tab', { name: 'Tavrel' }).isVisible());
    assert.ok(await page.getByRole('button', { name: 'Settings' }).isVisible());
    const errorLine = page.getByTestId('error-line');
    if ((await errorLine.count()) > 0) assert.fail(`the page shows an error: ${await errorLine.textContent()}`);
    assert.ok(await page.evaluate(async () => (await document.fonts.ready, document.fonts.check('600 14px Inter'))));
    await page.screenshot({ path: screenshotPath('shell-dark.png') });
    assert.deepEqual(outside, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('follows the computer\'s colour scheme while the appearance is "system"', async () => {
    const { context, page } = await openPage({ colorScheme: 'light' });
    const shell = page.locator('.app-shell');
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    assert.equal(await shell.getAttribute('data-appearance'), 'brannoc-light');
    assert.equal(await shell.getAttribute('data-capsule-theme'), 'one-newspaper');
    await page.screenshot({ path: screenshotPath('shell-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.appearance === 'brannoc-dark');
    assert.equal(await shell.getAttribute('data-capsule-theme'), 'one-terminal');
    await context.close();
  });

  it('sends ten of eleven error reports in a minute, and Tavrel logs them', async () => {
    const { context, page } = await openPage();
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    const reports = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/__tavrel/call/ReportWindowError')) reports.push(JSON.parse(r.postData()));
    });
    const answered = [];
    page.on('response', (r) => {
      if (r.url().endsWith('/__tavrel/call/ReportWindowError')) answered.push(r.status());
    });
    await page.evaluate(() => {
      for (let i = 1; i <= 11; i++) setTimeout(() => { throw new Error(`stray failure ${i}`); }, 0);
    });
    await page.waitForTimeout(1500);
    assert.equal(reports.length, 10);
    assert.deepEqual(reports[0].slice(0, 2), ['script', 'Error: stray failure 1']);
    assert.ok(answered.every((s) => s === 200));
    const logged = tavrel.output().match(/Tavrel's window had a script error: Error: stray failure \d+/g) ?? [];
    assert.equal(logged.length, 10);
    await context.close();
  });

  it('saves the appearance chosen in settings, and Control+T leads home', async () => {
    const { context, page } = await openPage({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByTestId('settings-view').waitFor();
    await page.getByText('Light', { exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.appearance === 'brannoc-light');
    await page.screenshot({ path: screenshotPath('settings-light.png') });
    // Control+T leads home.
    await page.keyboard.press('Control+t');
    await page.getByTestId('home-view').waitFor();
    await context.close();
  });
});

describe('the open-source licenses', () => {
  it('names every package the page ships and every library Tavrel links, and About shows them', async () => {
    const { context, page, problems } = await openPage({ colorScheme: 'dark' });
    const served = await page.evaluate(async () => {
      const r = await fetch('./THIRD-PARTY-NOTICES.txt');
      return { status: r.status, text: await r.text() };
    });
    assert.equal(served.status, 200);
    // Each package the page's code imports at run time, at the version installed.
    const own = JSON.parse(fs.readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));
    for (const name of Object.keys(own.dependencies).filter((n) => !n.startsWith('@types/'))) {
      const meta = JSON.parse(fs.readFileSync(new URL(`../../node_modules/${name}/package.json`, import.meta.url), 'utf8'));
      assert.ok(served.text.includes(`${name} ${meta.version} (npm,`), `${name} ${meta.version} is not named`);
    }
    for (const pkg of ['libcurl4', 'libssl3', 'libwebkit2gtk-4.1-0', 'nlohmann-json3-dev']) assert.ok(served.text.includes(`${pkg} (Debian package)`), `${pkg} is not named`);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'About', exact: true }).click();
    await page.getByRole('button', { name: 'Show' }).click();
    await page.waitForFunction(() => document.querySelector('.license-text')?.textContent?.startsWith('Brannoc Tavrel includes the following open-source software.'));
    await page.screenshot({ path: screenshotPath('about.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a fresh start', () => {
  it('shows no console error on first run, nor across the home, project and settings views', async () => {
    const fresh = await startTavrel();
    try {
      const context = await browser.browser.newContext({ viewport: { width: 1360, height: 860 }, colorScheme: 'dark' });
      const page = await context.newPage();
      const errors = [];
      // A request the network change dropped is sent again by the page.
      page.on('console', (m) => m.type() === 'error' && !networkChanged(m.text()) && errors.push(m.text()));
      page.on('pageerror', (e) => errors.push(e.message));
      const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/');
      await page.goto(fresh.pageAddress);
      assert.match((await answer).headers()['content-security-policy'], /script-src 'self' tavrel:;/);
      const welcome = page.getByTestId('welcome-dialog');
      await welcome.waitFor();
      await page.screenshot({ path: screenshotPath('first-run.png') });
      await welcome.getByRole('button', { name: 'Skip' }).click();
      const share = welcome.getByRole('button', { name: "Don't share" });
      if (await Promise.race([share.waitFor().then(() => true), welcome.waitFor({ state: 'detached' }).then(() => false)])) await share.click();
      await welcome.waitFor({ state: 'detached' });
      await fresh.call('CreateProject', { name: 'First letter', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank' });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.getByRole('option', { name: /First letter/ }).click();
      await page.getByTestId('project-page').waitFor();
      await page.getByTestId('app-rail').locator('[data-app="document-tavrel"]').click();
      await page.getByTestId('app-status').waitFor();
      await page.screenshot({ path: screenshotPath('app-page.png') });
      await page.getByRole('button', { name: 'Settings' }).click();
      for (const section of ['General', 'AI', 'Storage', 'Updates', 'About', 'Developer']) {
        await page.getByRole('button', { name: section, exact: true }).click();
        await page.waitForTimeout(300);
      }
      await page.getByRole('button', { name: 'Back' }).click();
      await page.getByTestId('home-view').waitFor();
      await page.waitForTimeout(500);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await fresh.stop();
    }
  });
});
