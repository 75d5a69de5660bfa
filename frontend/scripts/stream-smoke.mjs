// The headless smoke harness's stream check: opens a running workspace in a
// Chromium-family browser, waits until the app's picture plays, saves a
// screenshot and prints one JSON verdict on standard output (exit 1 when it
// fails). Run by `tavrel --headless-managed-smoke -stream-smoke-script ...`:
//
//   node stream-smoke.mjs --url <workspace> --browser chromium --timeout-ms 300000
//        --screenshot /tmp/x.png [--typing-check '{"text": true}']
//        [--prompt <text> --prompt-submission-id <id> --prompt-timeout-ms <ms>]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) continue;
    out[a.slice(2)] = argv[i + 1] ?? '';
    i++;
  }
  return out;
}

function findBrowser(name) {
  if (process.env.TAVREL_CHROMIUM) return process.env.TAVREL_CHROMIUM;
  const names = name === 'chromium' || !name ? ['chromium', 'chromium-browser'] : [name];
  for (const n of names) {
    try {
      return execFileSync('which', [n], { encoding: 'utf8' }).trim();
    } catch {
      // next
    }
  }
  throw new Error(`no ${name || 'chromium'} browser on PATH`);
}

const args = parseArgs(process.argv.slice(2));
const timeoutMs = Number(args['timeout-ms']) > 0 ? Number(args['timeout-ms']) : 300000;
const verdict = { ok: false, browser: args.browser || 'chromium', url: args.url || '' };

function finish(code) {
  process.stdout.write(JSON.stringify(verdict) + '\n');
  process.exit(code);
}

// Keys typed for a typing check; the app's own effect is judged by the app.
async function typingCheck(page, spec) {
  let check;
  try {
    check = JSON.parse(spec);
  } catch {
    throw new Error('typing-check is not JSON');
  }
  const picture = await page.$('video, canvas');
  if (picture) await picture.click();
  const typed = { keys: [] };
  if (check && check.text === true) {
    await page.keyboard.type('Tavrel typing check');
    typed.keys.push('text');
  }
  if (check && typeof check.key === 'string') {
    await page.keyboard.press(check.key);
    typed.keys.push(check.key);
    if (typeof check.closeKey === 'string') {
      await page.keyboard.press(check.closeKey);
      typed.keys.push(check.closeKey);
    }
  }
  if (typed.keys.length === 0) throw new Error('typing-check names neither text nor a key');
  return typed;
}

async function main() {
  if (!args.url) throw new Error('--url is required');
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-stream-smoke-'));
  const browser = await chromium.launch({
    executablePath: findBrowser(args.browser),
    headless: true,
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--autoplay-policy=no-user-gesture-required',
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  const started = Date.now();
  let page;
  try {
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const response = await page.goto(args.url, { waitUntil: 'domcontentloaded', timeout: timeoutMs });
    verdict.status = response ? response.status() : 0;
    // Playing: a video whose time moves and whose frames have size, in the
    // page or in its stream frame.
    const left = () => Math.max(1000, timeoutMs - (Date.now() - started));
    await page.evaluate(() => {
      window.__streamSmokeVideo = () => {
        const frame = document.querySelector('[data-testid="selkies-frame"]');
        let inner = null;
        try {
          inner = frame?.contentDocument?.querySelector('video') ?? null;
        } catch {
          // a stream frame of another origin
        }
        return inner ?? document.querySelector('video');
      };
    });
    await page.waitForFunction(
      () => {
        const v = window.__streamSmokeVideo();
        return !!v && !v.paused && v.readyState >= 2 && v.currentTime > 0.2 && v.videoWidth > 0;
      },
      null,
      { timeout: left(), polling: 200 },
    );
    const picture = await page.evaluate(() => {
      const v = window.__streamSmokeVideo();
      return { width: v.videoWidth, height: v.videoHeight, currentTime: v.currentTime };
    });
    verdict.picture = picture;
    verdict.connectStrategy = await page.evaluate(() => String(window.tavrelConnectStrategy || 'direct'));
    verdict.playbackSeconds = (Date.now() - started) / 1000;
    if (args['typing-check']) verdict.typingCheck = await typingCheck(page, args['typing-check']);
    if (args.prompt) {
      verdict.prompt = { submissionId: args['prompt-submission-id'] || '', submitted: false };
      throw new Error('this script does not know how to hand this app a prompt');
    }
    verdict.ok = true;
  } finally {
    // The screenshot shows what the browser saw, also when the check failed.
    if (page && args.screenshot) {
      verdict.screenshotSaved = await page.screenshot({ path: args.screenshot, timeout: 15000 }).then(
        () => true,
        () => false,
      );
    }
    await browser.close();
    fs.rmSync(userData, { recursive: true, force: true });
  }
}

main().then(
  () => finish(0),
  (err) => {
    verdict.ok = false;
    verdict.error = String(err && err.message ? err.message : err).split('\n')[0];
    process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
    finish(1);
  },
);
