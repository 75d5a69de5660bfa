// @vitest-environment node
// The panel frame script in a real browser: a sandboxed frame, its port,
// a run with a picture made of bytes, fresh links and an ask.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { chromium, type Browser } from 'playwright-core';
import { panelDocument } from '../../src/contract/hostMessages';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP8z8DwnwEIGGEMADFEA/3V5bS+AAAAAElFTkSuQmCC';

const panelHTML = `<!doctype html><html><head><title>Pictures</title></head><body>
<p id="state">waiting</p><div id="out"></div><p id="asked"></p>
<script>
brannocPanel.onRun((run) => {
  document.getElementById('state').textContent = run.state + ' ' + run.revision;
  const out = document.getElementById('out');
  out.textContent = '';
  for (const f of run.outputs) {
    if (typeof f === 'string') { out.append(f); continue; }
    const img = document.createElement('img');
    img.alt = f.name;
    img.dataset.key = String('brannocFileKey' in f);
    img.src = f.url;
    out.append(img);
    window.lastFile = f;
  }
});
window.askSave = async () => {
  const o = await brannocPanel.save(window.lastFile);
  document.getElementById('asked').textContent = o.done ? 'saved' : 'not saved: ' + o.message;
};
</script></body></html>`;

let browser: Browser;

beforeAll(async () => {
  const executablePath = process.env.TAVREL_CHROMIUM || execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  browser = await chromium.launch({ executablePath, headless: true, args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'] });
}, 60_000);

afterAll(async () => {
  await browser?.close();
});

describe('the panel frame script', () => {
  it('draws runs with their files, passes asks and reports presses', async () => {
    const page = await browser.newPage();
    const doc = panelDocument(panelHTML, 'bm9uY2Utbm9uY2Utbm9uY2U=', [], 'body{font:14px sans-serif}');
    await page.setContent('<!doctype html><body></body>');
    await page.evaluate(
      ({ doc, png }) => {
        const w = window as unknown as Record<string, unknown>;
        const messages: unknown[] = [];
        w.messages = messages;
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = doc;
        document.body.append(frame);
        const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
        window.addEventListener('message', (e) => {
          if (e.source !== frame.contentWindow || e.data?.type !== 'brannoc_panel_ready') return;
          messages.push(e.data);
          const channel = new MessageChannel();
          channel.port1.onmessage = (m) => {
            messages.push(m.data);
            if (m.data.type === 'brannoc_panel_ask')
              channel.port1.postMessage({ type: 'brannoc_panel_outcome', number: m.data.number, done: true });
          };
          frame.contentWindow!.postMessage({ type: 'brannoc_panel_setup', phone: true, fonts: [] }, '*', [channel.port2]);
          const file = { name: 'dot.png', contentType: 'image/png', inProject: false, data: bytes, brannocFileKey: 'k1' };
          channel.port1.postMessage({ type: 'brannoc_panel_run', run: { revision: 1, state: 'ready', inputs: {}, outputs: ['a picture:', file] } });
          // An older revision that arrives late is not drawn.
          channel.port1.postMessage({ type: 'brannoc_panel_run', run: { revision: 0, state: 'working', inputs: {}, outputs: [] } });
        });
      },
      { doc, png: PNG },
    );
    const frame = page.frameLocator('iframe');
    await expect.poll(() => frame.locator('#state').textContent()).toBe('ready 1');
    const img = frame.locator('img[alt="dot.png"]');
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(2);
    expect(await img.getAttribute('data-key')).toBe('false');
    expect(await frame.locator('html').getAttribute('data-phone')).toBe('');

    await frame.locator('body').evaluate(() => (window as unknown as { askSave: () => Promise<void> }).askSave());
    await expect.poll(() => frame.locator('#asked').textContent()).toBe('saved');
    const messages = (await page.evaluate(() => (window as unknown as { messages: { type: string }[] }).messages)) as Record<string, unknown>[];
    expect(messages[0]).toEqual({ type: 'brannoc_panel_ready', nonce: 'bm9uY2Utbm9uY2Utbm9uY2U=' });
    expect(messages.find((m) => m.type === 'brannoc_panel_ask')).toEqual({ type: 'brannoc_panel_ask', number: 1, action: 'save', fileKey: 'k1' });
    expect(messages.some((m) => m.type === 'brannoc_panel_activity')).toBe(false);
    await frame.locator('#state').click();
    await expect.poll(async () => (await page.evaluate(() => (window as unknown as { messages: { type: string; kind?: string }[] }).messages)).some((m) => m.type === 'brannoc_panel_activity' && m.kind === 'pointerdown')).toBe(true);
    await page.close();
  }, 60_000);

  it('moves a picture whose address fails to the fresh link the page sends', async () => {
    const page = await browser.newPage();
    // A loopback port nobody listens on: the first address fails at once.
    const origin = 'https://127.0.0.1:9';
    const doc = panelDocument(panelHTML, 'abcdefghijklmnop', [origin], '');
    await page.setContent('<!doctype html><body></body>');
    await page.evaluate(
      ({ doc, origin, png }) => {
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = doc;
        document.body.append(frame);
        window.addEventListener('message', (e) => {
          if (e.source !== frame.contentWindow || e.data?.type !== 'brannoc_panel_ready') return;
          const channel = new MessageChannel();
          frame.contentWindow!.postMessage({ type: 'brannoc_panel_setup', fonts: [] }, '*', [channel.port2]);
          const file = { name: 'far.png', contentType: 'image/png', inProject: true, url: `${origin}/far.png`, brannocFileKey: 'k2' };
          channel.port1.postMessage({ type: 'brannoc_panel_links', links: {} });
          channel.port1.postMessage({ type: 'brannoc_panel_run', run: { revision: 3, state: 'ready', inputs: {}, outputs: [file] } });
          channel.port1.postMessage({ type: 'brannoc_panel_links', links: { k2: `data:image/png;base64,${png}` } });
        });
      },
      { doc, origin, png: PNG },
    );
    const img = page.frameLocator('iframe').locator('img[alt="far.png"]');
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth), { timeout: 15_000 }).toBe(2);
    expect(await img.evaluate((el: HTMLImageElement) => el.src.startsWith('data:image/png'))).toBe(true);
    await page.close();
  }, 60_000);

  it('keeps the panel from loading what its policy does not list', async () => {
    const page = await browser.newPage();
    const loaded: string[] = [];
    page.on('requestfinished', (r) => {
      if (r.url().startsWith('https://')) loaded.push(r.url());
    });
    const refused: string[] = [];
    page.on('console', (m) => {
      if (m.text().includes('violates the following Content Security Policy directive')) refused.push(m.text());
    });
    const html = '<html><head><title>x</title></head><body><img src="https://media.example.com/a.png"><script>document.title="ran"</script></body></html>';
    await page.setContent(`<iframe sandbox="allow-scripts"></iframe>`);
    await page.evaluate((doc) => ((document.querySelector('iframe') as HTMLIFrameElement).srcdoc = doc), panelDocument(html, 'abcdefghijklmnop', [], ''));
    await expect.poll(() => page.frameLocator('iframe').locator('title').textContent()).toBe('ran');
    await expect.poll(() => refused.length).toBe(1);
    expect(refused[0]).toContain("'https://media.example.com/a.png'");
    expect(loaded).toEqual([]);
    await page.close();
  }, 60_000);
});
