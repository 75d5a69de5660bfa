// The project page's showcase, captured states and preview surfaces against
// a real Tavrel, with fixture projects made from small generated files:
// each state kind's view drawn, a tampered object refused, the showcase's
// remix forking a project, a captured state restored from the timeline.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, projectRecords, screenshotPath, scriptDialog, startTavrel, watchPolicyRefusals } from './tavrel.mjs';
import { KINDS, png, sessionFiles } from '../fixtures/previewProjects.mjs';

let browser;
let tavrel;
before(async () => {
  browser = await launchBrowser();
  // Apps open on the "test" runner, one of the development runners.
  process.env.TAVREL_ENABLE_DEV_PROVIDERS = '1';
  tavrel = await startTavrel({ settings: { appearance: 'brannoc-dark', provider: 'test', welcomeDone: true } });
});
after(async () => {
  await tavrel?.stop();
  await browser?.close();
});

// A blank project of the capsule with `files` written into its working area.
async function fixtureProject(name, capsuleId, files) {
  const { id } = await tavrel.call('CreateProject', { name, origin: 'blank', capsuleId });
  const dir = projectRecords(tavrel).find((p) => p.record.id === id)?.dir;
  assert.ok(dir, `the project ${name} on disk`);
  for (const [rel, bytes] of Object.entries(files)) {
    const to = path.join(dir, 'working', rel);
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.writeFileSync(to, bytes);
  }
  return { id, dir };
}

// A one-page PDF that says `text`.
function onePagePdf(text) {
  const stream = `BT /F1 24 Tf 40 100 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = body.length;
    body += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(body, 'latin1');
}

async function openPage() {
  const context = await browser.browser.newContext({ viewport: { width: 1400, height: 1000 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.reports = [];
  page.on('request', (r) => {
    if (r.url().includes('/__tavrel/call/ReportWindowError')) page.reports.push(r.postData());
  });
  // The sessions the page starts, by their requests.
  page.starts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__tavrel/call/StartSession')) page.starts.push(JSON.parse(r.postData())[0]);
  });
  page.outside = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!['127.0.0.1', 'localhost'].includes(u.hostname) && !u.protocol.startsWith('blob') && !u.protocol.startsWith('data')) page.outside.push(r.url());
  });
  await watchPolicyRefusals(page);
  await page.goto(tavrel.pageAddress);
  await page.waitForFunction(() => document.querySelector('.app-shell')?.dataset.busy === 'idle');
  // Apps opened by an earlier test have their tabs; the home view is the first.
  const home = page.getByRole('tab', { name: 'Tavrel' });
  if ((await home.count()) > 0 && (await home.getAttribute('aria-selected')) !== 'true') await home.click();
  await page.getByTestId('home-view').waitFor();
  return { context, page, problems };
}

async function waitUntil(check, what) {
  for (let i = 0; i < 150; i++) {
    const v = check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function choose(page, name) {
  await page.getByRole('listbox', { name: 'Project list' }).getByRole('option', { name: new RegExp(name) }).click();
  await page.getByTestId('project-page').getByRole('heading', { level: 1, name }).waitFor();
}

describe('preview surfaces of captured states', () => {
  const kinds = Object.keys(KINDS);
  before(async () => {
    for (const kind of kinds) await fixtureProject(`Preview ${kind}`, KINDS[kind].capsule, sessionFiles(kind).files);
    // A project whose preview asset was changed after it was declared.
    const tampered = sessionFiles('image');
    const doc = JSON.parse(tampered.files['.session-document.json']);
    const manifest = JSON.parse(tampered.files[doc.captures[0].projectPreview.base.manifest.blob]);
    const composite = manifest.assets.composite.blob;
    tampered.files[composite] = Buffer.from(tampered.files[composite]);
    tampered.files[composite][tampered.files[composite].length - 20] ^= 0xff;
    await fixtureProject('Preview tampered', 'image-tavrel', tampered.files);
  });

  it('draws each state kind in its view', async () => {
    const { context, page, problems } = await openPage();
    for (const kind of kinds) {
      await choose(page, `Preview ${kind}`);
      const section = page.getByTestId('captured-states');
      const surface = section.locator('.preview-surface[data-ready="true"]');
      await surface.waitFor({ timeout: 20000 }).catch(async () => {
        assert.fail(`${kind}: no ready preview; the section reads: ${await section.textContent()}`);
      });
      const drawn = await surface.evaluate((el) => {
        const root = el.querySelector('[data-surface]')?.shadowRoot?.querySelector('.sdk-root');
        return { kind: root?.dataset.kind, text: root?.textContent ?? '', images: [...(root?.querySelectorAll('img') ?? [])].map((i) => i.complete && i.naturalWidth > 0) };
      });
      assert.equal(drawn.kind, kind);
      assert.match(drawn.text, /Open project/);
      assert.ok(drawn.images.every(Boolean), `${kind}: every image of the view decodes`);
      await surface.screenshot({ path: screenshotPath(`preview-${kind}.png`) });
      if (kind === 'audio') {
        assert.match(drawn.text, /EQ · Low shelf 2\.5 dB · ActiveCompressor · Ratio 4 · Bypassed/);
        await surface.locator('dl.inspector').evaluate((el) => el.closest('section').scrollIntoView({ block: 'start' }));
        await surface.screenshot({ path: screenshotPath('preview-audio-route.png') });
      }
      if (kind === 'deck') {
        // A slide without a render, drawn from its shapes and connector, its
        // table as a grid of 4 rows by 5 cells and its chart as bars; its
        // objects listed in place of the first slide's.
        await surface.locator('.filmstrip button[data-id="sl3"]').click();
        await surface.locator('.stage[data-slide="sl3"] polyline.connector').waitFor();
        const flow = await surface.evaluate((el) => {
          const root = el.querySelector('[data-surface]').shadowRoot;
          const stage = root.querySelector('.stage');
          const objects = [...root.querySelectorAll('section.panel')].find((p) => p.querySelector('h3')?.textContent === 'Slide objects');
          return {
            cells: stage.querySelectorAll('g.table rect.cell').length,
            texts: [...stage.querySelectorAll('g.table text')].map((t) => t.textContent),
            bars: [...stage.querySelectorAll('rect.bar')].map((r) => Math.round(r.getBoundingClientRect().height)),
            objects: [...objects.querySelectorAll('.list div')].map((d) => d.textContent),
          };
        });
        assert.equal(flow.cells, 20);
        assert.deepEqual(flow.texts.slice(0, 5), ['Team', 'Q1', 'Q2', 'Q3', 'Q4']);
        assert.ok(!flow.texts.includes('Total') && !flow.texts.includes('Ship'), 'the fifth row and sixth column are cut');
        assert.equal(flow.bars.length, 6);
        assert.ok(flow.bars[3] > flow.bars[1] && flow.bars[1] > flow.bars[5] && flow.bars[5] > 0, `bars scale to the largest value, none empty: ${flow.bars}`);
        assert.deepEqual(flow.objects, ['idea · rectangle', 'ship · rectangle', 'arrow · connector', 'Schedule · table', 'Velocity · chart']);
        await surface.locator('.stage').evaluate((el) => el.scrollIntoView({ block: 'start' }));
        await surface.screenshot({ path: screenshotPath('preview-deck-shapes.png') });
        await surface.locator('.filmstrip').evaluate((el) => el.closest('section').scrollIntoView({ block: 'start' }));
        await surface.screenshot({ path: screenshotPath('preview-deck-filmstrip.png') });
      }
      if (kind === 'three-d') {
        // The full preview turns the glTF scene on its stage.
        await section.getByRole('button', { name: 'Full preview' }).click();
        const viewer = page.locator('.picture-viewer .preview-surface[data-ready="true"]');
        await viewer.waitFor({ timeout: 20000 });
        const scene = await viewer.evaluate((el) => {
          const canvas = el.querySelector('[data-surface]')?.shadowRoot?.querySelector('[data-scene="interactive"] canvas');
          if (!canvas) return { canvas: false, lit: 0 };
          const probe = document.createElement('canvas');
          probe.width = canvas.width;
          probe.height = canvas.height;
          const g = probe.getContext('2d');
          g.drawImage(canvas, 0, 0);
          const px = g.getImageData(0, 0, probe.width, probe.height).data;
          let lit = 0;
          for (let i = 0; i < px.length; i += 4) if (px[i] > 60 && px[i] > px[i + 2] + 20) lit++;
          return { canvas: true, lit };
        });
        assert.ok(scene.canvas, 'the overview draws the interactive scene');
        assert.ok(scene.lit > 500, `the orange box shows in the scene (${scene.lit} warm pixels)`);
        await viewer.screenshot({ path: screenshotPath('preview-three-d-scene.png') });
        await page.getByRole('button', { name: 'Close' }).click();
      }
    }
    assert.deepEqual(page.outside, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('shows the refusal in place of a tampered preview', async () => {
    const { context, page } = await openPage();
    await choose(page, 'Preview tampered');
    const section = page.getByTestId('captured-states');
    const surface = section.locator('.preview-surface[data-phase="failed"]');
    await surface.waitFor({ timeout: 20000 }).catch(async () => assert.fail(`no refusal; the section reads: ${await section.textContent()}; reports: ${page.reports.join(" | ")}`));
    assert.match(await surface.textContent(), /This preview couldn't be shown\./);
    assert.match(await surface.textContent(), /composite bytes do not match sha256/);
    await page.waitForFunction(() => true);
    await surface.screenshot({ path: screenshotPath('preview-tampered.png') });
    assert.ok(page.reports.some((r) => r.includes('"preview"') && r.includes('capture cap-1 (compact)') && r.includes('asset-integrity')), `reports: ${page.reports.join(' | ')}`);
    await context.close();
  });
});

describe('the captured-state timeline', () => {
  it('keeps a file of a state, edits and deletes states, and restores one into a new project', async () => {
    const { id, dir } = await fixtureProject('Timeline poster', 'image-tavrel', sessionFiles('image', [{ id: 'cap-1', title: 'First draft' }, { id: 'cap-2' }]).files);
    const { context, page, problems } = await openPage();
    await choose(page, 'Timeline poster');
    const section = page.getByTestId('captured-states');
    const rows = section.locator('.capture-row');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('.row-title').allTextContents(), ['Saved after Tavrel AI changed the project.', 'First draft']);
    await section.screenshot({ path: screenshotPath('captured-states.png') });

    // The older state, opened; its copy of the file saved where asked.
    await rows.nth(1).click();
    const open = section.locator('.capture-entry.open');
    await open.getByRole('button', { name: 'Files' }).click();
    const target = path.join(tavrel.dir, 'kept-copy.file');
    await scriptDialog(tavrel, { path: target });
    await open.getByRole('button', { name: "Download this state's copy" }).click();
    await section.getByText('Downloaded work/image.file as this captured state kept it.').waitFor();
    assert.equal(fs.readFileSync(target, 'utf8'), 'image work at cap-1\n');

    // Its details, saved into the project's session document.
    await open.getByRole('button', { name: 'Captured state actions' }).click();
    await page.getByRole('menuitem', { name: 'Edit details…' }).click();
    const details = page.getByTestId('capture-details');
    await details.getByLabel('Title').fill('Harbour draft');
    await details.getByLabel('Notes').fill('Before the colour pass.');
    await details.getByRole('button', { name: 'Save' }).click();
    await section.getByText('Capture details saved.').waitFor();
    const onDisk = () => JSON.parse(fs.readFileSync(path.join(dir, 'working/.session-document.json'), 'utf8'));
    assert.deepEqual(onDisk().captures.filter((c) => c.id === 'cap-1').map((c) => [c.title, c.notes]), [['Harbour draft', 'Before the colour pass.']]);
    await section.locator('.capture-row .row-title', { hasText: 'Harbour draft' }).waitFor();

    // The newer state, deleted after the question.
    await rows.first().click();
    await section.locator('.capture-entry.open').getByRole('button', { name: 'Captured state actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await section.getByText('Capture deleted.').waitFor();
    assert.deepEqual(onDisk().captures.map((c) => c.id), ['cap-1']);

    // The remaining state opened in its app from its snapshot.
    await section.locator('.capture-row').first().click();
    const remaining = section.locator('.capture-entry.open');
    await remaining.getByRole('button', { name: 'Open from here' }).click();
    await page.getByRole('tab', { name: /Timeline poster/ }).waitFor();
    await waitUntil(() => page.starts.length === 1, 'the session start');
    assert.deepEqual([page.starts[0].projectId, page.starts[0].restoreSnapshotId], [id, 'snap-cap-1']);
    await page.screenshot({ path: screenshotPath('captured-state-opened.png') });

    // And restored into a new project, which opens from the same snapshot.
    await page.getByRole('tab', { name: 'Tavrel' }).click();
    await page.getByTestId('captured-states').locator('.capture-entry.open').getByRole('button', { name: 'Captured state actions' }).click();
    await page.getByRole('menuitem', { name: 'New project from here' }).click();
    const forked = await waitUntil(() => projectRecords(tavrel).find((p) => p.record.parentProjectId === id), 'a project made from the captured state');
    assert.equal(forked.record.parentSnapshotId, 'snap-cap-1');
    assert.equal(forked.record.creationIntent, 'from-capture');
    await waitUntil(() => page.starts.length === 2, 'the new project\'s session start');
    assert.deepEqual([page.starts[1].projectId, page.starts[1].restoreSnapshotId], [forked.record.id, 'snap-cap-1']);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the showcase', () => {
  it("shows a PDF report in a frame of its own, at an address that ends in the file's name", async () => {
    const manifest = {
      schema: 'app-stream-showcase',
      schemaVersion: 1,
      title: 'Annual report',
      primaryFileId: 'report',
      files: [{ id: 'report', path: 'reports/Annual report 2026.pdf', kind: 'document', role: 'final', label: 'Report', mediaType: 'application/pdf' }],
    };
    await fixtureProject('Showcase report', 'document-tavrel', {
      'showcase/showcase.json': Buffer.from(JSON.stringify(manifest)),
      'reports/Annual report 2026.pdf': onePagePdf('Annual report'),
    });
    const { context, page, problems } = await openPage();
    await choose(page, 'Showcase report');
    const showcase = page.getByTestId('showcase');
    await showcase.getByRole('heading', { name: 'Annual report' }).waitFor();
    const frame = showcase.locator('iframe.showcase-pdf');
    await frame.waitFor();
    // The browser's viewer names the document (its title, its save name)
    // after the address's last segment: the file's name, on the page's own
    // origin, not a blob's random id.
    const src = new URL(await frame.getAttribute('src'));
    assert.equal(src.origin, new URL(tavrel.pageAddress).origin);
    assert.equal(decodeURIComponent(src.pathname.split('/').pop()), 'Annual report 2026.pdf');
    // The browser's viewer opens in it (a frame of its own inside), with the
    // file's name as its title and as the name it saves under.
    const viewer = await waitUntil(() => page.frames().find((f) => f.parentFrame()?.url() === src.href), 'the PDF viewer');
    await viewer.waitForFunction((name) => document.title === name, 'Annual report 2026.pdf');
    const saved = page.waitForEvent('download', { timeout: 15000 });
    await viewer.locator('#save').click({ timeout: 15000 });
    assert.equal((await saved).suggestedFilename(), 'Annual report 2026.pdf');
    await page.screenshot({ path: screenshotPath('showcase-pdf.png') });
    // Leaving the project takes the document away again.
    await choose(page, 'Preview image');
    await frame.waitFor({ state: 'detached' });
    await page.waitForFunction(async () => (await (await caches.open('tavrel-documents')).keys()).length === 0);
    assert.deepEqual(await page.evaluate(() => window.__policyRefusals), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('forks a project from its remix action', async () => {
    const manifest = {
      schema: 'app-stream-showcase',
      schemaVersion: 1,
      title: 'Harbour poster',
      summary: 'A poster made in the image app.',
      primaryFileId: 'poster',
      files: [
        { id: 'poster', path: 'art/poster.png', kind: 'image', role: 'final', label: 'Poster', mediaType: 'image/png' },
        { id: 'notes', path: 'art/notes.txt', kind: 'text', role: 'source', label: 'Notes', mediaType: 'text/plain' },
        { id: 'badge', path: 'art/badge.png', kind: 'image', role: 'source', label: 'Badge layer', mediaType: 'image/png' },
      ],
      views: [
        { id: 'main', type: 'media', label: 'Poster view', fileId: 'poster' },
        {
          id: 'layers', type: 'layered-document', label: 'Poster layers', baseFileId: 'poster',
          pages: [{ label: 'Poster page', width: 240, height: 160, fileId: 'poster' }],
          layers: [{ id: 'sky', label: 'Sky', bounds: { x: 0, y: 0, width: 240, height: 160 } }, { id: 'badge', label: 'Badge', fileId: 'badge', bounds: { x: 150, y: 20, width: 60, height: 60 } }],
        },
      ],
      actions: [
        { id: 'remix-poster', type: 'remix', fileId: 'poster' },
        { id: 'show-main', type: 'focus-view', viewId: 'main' },
      ],
      provenance: { generator: 'Tavrel AI', generatorVersion: '1.0', sourceRunId: 'run-7' },
    };
    const { id } = await fixtureProject('Showcase poster', 'image-tavrel', {
      'showcase/showcase.json': Buffer.from(JSON.stringify(manifest)),
      'art/poster.png': png(240, 160, (x, y) => [30 + (x >> 1), 90, 100 + (y >> 1)]),
      'art/notes.txt': Buffer.from('Harbour at dusk.\n'),
      'art/badge.png': png(60, 60, () => [230, 190, 60]),
    });
    const { context, page, problems } = await openPage();
    await choose(page, 'Showcase poster');
    const showcase = page.getByTestId('showcase');
    await showcase.getByRole('heading', { name: 'Harbour poster' }).waitFor();
    await showcase.getByRole('button', { name: 'Show Poster view' }).click();
    await showcase.locator('.showcase-focus img').waitFor();
    await showcase.screenshot({ path: screenshotPath('showcase.png') });
    assert.match(await showcase.textContent(), /Generator/);

    // The layered document: a layer chosen from the list shows its own file
    // and place; one chosen on the map without a file shows the base file.
    await showcase.getByRole('button', { name: /Poster layers/ }).click();
    const layered = showcase.locator('.layered-document');
    await layered.getByRole('group', { name: 'Choose a page or layer' }).getByRole('button', { name: /Badge/ }).click();
    const detail = layered.locator('.layered-detail[data-chosen="layer-1"]');
    await detail.locator('img').waitFor();
    assert.match(await detail.textContent(), /Badge · 150, 20 · 60 x 60/);
    assert.match(await detail.locator('.showcase-preview').textContent(), /Badge layer/);
    await layered.screenshot({ path: screenshotPath('showcase-layered-document.png') });
    await layered.locator('rect.layer[data-entry="layer-0"]').click();
    await layered.locator('.layered-detail[data-chosen="layer-0"] img').waitFor();
    assert.match(await layered.locator('.layered-detail .showcase-preview').textContent(), /Poster/);
    const before = projectRecords(tavrel).length;
    await showcase.getByRole('button', { name: 'Remix Poster' }).click();
    const forked = await waitUntil(() => projectRecords(tavrel).find((p) => p.record.parentProjectId === id), 'a forked project on disk');
    assert.equal(projectRecords(tavrel).length, before + 1);
    assert.equal(forked.record.creationIntent, 'showcase-remix');
    // The new project is chosen and opened in its app.
    await waitUntil(() => page.starts.some((r) => r.projectId === forked.record.id), 'the new project\'s session start');
    await page.getByRole('tab', { name: new RegExp(forked.record.name) }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
