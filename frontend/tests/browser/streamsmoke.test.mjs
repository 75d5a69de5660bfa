// The headless harness's stream smoke script against the test capsule's own
// server on loopback: the picture plays, and the first prompt goes from the
// desktop origin to the workspace page, which answers each submission id
// once and only a host it trusts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { findChromium, freePort, repoRoot } from './tavrel.mjs';

const server = process.env.TAVREL_TEST_CAPSULE_SERVER || path.join(repoRoot, 'build/testing/capsuleimage/tavrel_test_capsule_server');
const script = path.join(repoRoot, 'frontend/scripts/stream-smoke.mjs');
const prompt = 'Add a heading that says Tavrel prompt check.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs the script with a prompt; its exit code and its verdict.
function smoke(url, dir, submissionId, promptTimeoutMs) {
  const args = [script, '--url', url, '--browser', 'chromium', '--timeout-ms', '30000', '--screenshot', path.join(dir, `${submissionId}.png`),
    '--prompt', prompt, '--prompt-submission-id', submissionId, '--prompt-timeout-ms', String(promptTimeoutMs)];
  return new Promise((resolve) => {
    execFile(process.execPath, args, { timeout: 90_000 }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, verdict: JSON.parse(stdout) });
    });
  });
}

describe('the stream smoke\'s first prompt', { skip: fs.existsSync(server) ? false : 'the test capsule server is not built' }, () => {
  let dir;
  let child;
  let url;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-stream-smoke-test-'));
    const port = await freePort();
    child = spawn(server, ['--port', String(port), '--address', '127.0.0.1', '--workspace', path.join(dir, 'workspace')], { stdio: 'ignore' });
    url = `http://127.0.0.1:${port}/`;
    for (let i = 0; i < 100; i++) {
      if (await fetch(`${url}health-check`).then((r) => r.ok, () => false)) return;
      await sleep(50);
    }
    throw new Error('the test capsule server did not start');
  });
  after(() => {
    child?.kill('SIGTERM');
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
  const heading = () => path.join(dir, 'workspace/prompt-heading.md');

  it('is ignored by the workspace page when a host of another origin sends it', async () => {
    const browser = await chromium.launch({ executablePath: findChromium(), headless: true,
      args: ['--disable-gpu', '--disable-features=LocalNetworkAccessChecks', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])] });
    try {
      const page = await browser.newPage();
      await page.route((u) => u.origin === 'http://127.0.0.2', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><body></body>' }));
      await page.goto('http://127.0.0.2/');
      await page.evaluate((src) => {
        window.__answers = [];
        const frame = document.createElement('iframe');
        frame.className = 'workspace-frame';
        frame.src = src;
        document.body.appendChild(frame);
        window.addEventListener('message', (e) => e.data?.type?.startsWith('prompt_') && window.__answers.push(e.data.type));
        setInterval(() => frame.contentWindow.postMessage({ type: 'app_stream_prompt', schemaVersion: 1, text: 'Add a heading that says Foreign.', submissionId: 'foreign.page' }, '*'), 300);
      }, url);
      await sleep(3000);
      assert.deepEqual(await page.evaluate(() => window.__answers), []);
    } finally {
      await browser.close();
    }
    assert.equal(fs.existsSync(heading()), false);
  });

  it('reaches the app from the desktop origin, which does the prompt once for its submission id', async () => {
    const done = await smoke(url, dir, 'project-1.session-1', 20_000);
    assert.equal(done.code, 0, JSON.stringify(done.verdict));
    assert.equal(done.verdict.ok, true);
    assert.deepEqual(done.verdict.prompt, {
      ...done.verdict.prompt,
      submissionId: 'project-1.session-1',
      hostOrigin: 'http://127.0.0.1',
      submitted: true,
      started: true,
      turnId: 'turn-1',
      endedStatus: 'completed',
      answers: ['prompt_started', 'prompt_ended'],
    });
    assert.equal(fs.readFileSync(heading(), 'utf8'), '# Tavrel prompt check\n');
  });

  it('fails with the reason when the app gives none or refuses', async () => {
    const cases = [
      // The same submission again, from a fresh page: nothing new happens.
      { id: 'project-1.session-1', error: 'the app did not answer the prompt within 4000 ms' },
      { id: 'project-1.session-2', error: 'the app refused the prompt: conversation-started', reason: 'conversation-started' },
      { id: 'short', error: 'the app refused the prompt: invalid-submission-id', reason: 'invalid-submission-id' },
    ];
    for (const c of cases) {
      const { code, verdict } = await smoke(url, dir, c.id, 4000);
      assert.equal(code, 1, c.id);
      assert.equal(verdict.ok, false, c.id);
      assert.equal(verdict.error, c.error, c.id);
      assert.equal(verdict.prompt.refusedReason, c.reason, c.id);
      assert.equal(verdict.prompt.submitted, true, c.id);
    }
    assert.equal(fs.readFileSync(heading(), 'utf8'), '# Tavrel prompt check\n');
  });
});
