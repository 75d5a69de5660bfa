// The headless smoke harness's stream check: opens a running workspace in a
// Chromium-family browser, waits until the app's picture plays, saves a
// screenshot and prints one JSON verdict on standard output (exit 1 when it
// fails). Run by `tavrel --headless-managed-smoke -stream-smoke-script ...`:
//
//   node stream-smoke.mjs --url <workspace> --browser chromium --timeout-ms 300000
//        --screenshot /tmp/x.png [--typing-check '{"text": true}']
//        [--prompt <text> --prompt-submission-id <id> --prompt-timeout-ms <ms>]
//
// With --prompt, once the picture plays it hands the app the prompt from the
// desktop's loopback origin and adds `prompt` to the verdict.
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

// The desktop's loopback origin, as Tavrel's window serves its page; the
// host page is answered by the browser itself, so nothing listens there.
const DESKTOP_ORIGIN = 'http://127.0.0.1';
const PROMPT_REPEAT_MS = 3000;

// Hands the app its first prompt the way Tavrel's window does: from a host
// page on the desktop origin that frames the workspace, sending
// "app_stream_prompt" every 3 s until the frame answers that submission id,
// then waiting for the prompt to end.
async function handPrompt(page) {
  const promptTimeoutMs = Number(args['prompt-timeout-ms']) > 0 ? Number(args['prompt-timeout-ms']) : 180000;
  const prompt = { submissionId: args['prompt-submission-id'] || '', hostOrigin: DESKTOP_ORIGIN, submitted: false, sends: 0, started: false };
  verdict.prompt = prompt;
  const started = Date.now();
  await page.route(
    (u) => u.origin === DESKTOP_ORIGIN && u.pathname === '/',
    (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><html><head><title>Tavrel</title><style>html,body{margin:0;height:100%;background:#1d2129}iframe{border:0;width:100%;height:100%}</style></head><body></body></html>' }),
  );
  await page.goto(`${DESKTOP_ORIGIN}/`, { waitUntil: 'domcontentloaded', timeout: promptTimeoutMs });
  await page.evaluate(
    ({ url, text, submissionId, repeatMs }) => {
      const origin = new URL(url).origin;
      const frame = document.createElement('iframe');
      frame.className = 'workspace-frame current';
      frame.title = 'Tavrel workspace';
      frame.allow = 'autoplay; microphone; camera; clipboard-read; clipboard-write; fullscreen';
      frame.src = url;
      document.body.appendChild(frame);
      const state = (window.__prompt = { sends: 0, answers: [], started: false, turnId: '', endedStatus: '', refusedReason: '' });
      let lastConnect = 0;
      const send = (m) => {
        try {
          frame.contentWindow.postMessage(m, origin);
          return true;
        } catch {
          return false;
        }
      };
      const sendPrompt = () => {
        if (send({ type: 'app_stream_prompt', schemaVersion: 1, text, submissionId })) state.sends += 1;
      };
      const repeat = setInterval(sendPrompt, repeatMs);
      window.addEventListener('message', (e) => {
        const d = e.data;
        if (e.source !== frame.contentWindow || e.origin !== origin || !d || typeof d !== 'object') return;
        if (d.source === 'app-stream' && d.type === 'connect_required' && Date.now() - lastConnect >= 1000) {
          lastConnect = Date.now();
          send({ type: 'app_stream_connect', source: 'tavrel', schemaVersion: 1, recoveryPolicy: { firstFrameEligibilityMs: 90000, requestCooldownMs: 60000, rotationCooldownMs: 300000 } });
          return;
        }
        if (d.source !== 'app-stream' || d.schemaVersion !== 1 || d.submissionId !== submissionId) return;
        if (!['prompt_started', 'prompt_ended', 'prompt_refused'].includes(d.type)) return;
        clearInterval(repeat);
        state.answers.push(d.type);
        if (d.type === 'prompt_started') state.started = true;
        if (typeof d.turnId === 'string' && d.turnId) state.turnId = d.turnId;
        if (d.type === 'prompt_ended') state.endedStatus = typeof d.status === 'string' ? d.status : '';
        if (d.type === 'prompt_refused') state.refusedReason = typeof d.reason === 'string' ? d.reason : '';
      });
      frame.addEventListener('load', sendPrompt, { once: true });
    },
    { url: args.url, text: args.prompt, submissionId: prompt.submissionId, repeatMs: PROMPT_REPEAT_MS },
  );
  const read = () => page.evaluate(() => window.__prompt);
  const left = () => Math.max(1000, promptTimeoutMs - (Date.now() - started));
  let waitError;
  await page
    .waitForFunction(() => window.__prompt.endedStatus || window.__prompt.refusedReason, null, { timeout: left(), polling: 250 })
    .catch((err) => (waitError = err));
  const state = await read();
  Object.assign(prompt, {
    submitted: state.sends > 0,
    sends: state.sends,
    started: state.started,
    answers: state.answers,
    seconds: (Date.now() - started) / 1000,
  });
  if (state.turnId) prompt.turnId = state.turnId;
  if (state.endedStatus) prompt.endedStatus = state.endedStatus;
  if (state.refusedReason) prompt.refusedReason = state.refusedReason;
  if (state.refusedReason) throw new Error(`the app refused the prompt: ${state.refusedReason}`);
  if (waitError && !state.sends) throw new Error('the prompt could not be sent to the workspace frame');
  if (waitError && state.answers.length === 0) throw new Error(`the app did not answer the prompt within ${promptTimeoutMs} ms`);
  if (waitError) throw new Error(`the prompt did not end within ${promptTimeoutMs} ms`);
  if (state.endedStatus !== 'completed') throw new Error(`the prompt ended ${JSON.stringify(state.endedStatus)}, not "completed"`);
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
      // The prompt's host page is answered by the browser itself, so it has
      // no loopback address of its own, and the browser would keep it from
      // framing the loopback workspace.
      ...(args.prompt ? ['--disable-features=LocalNetworkAccessChecks'] : []),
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
    if (args.prompt) await handPrompt(page);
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
