// The preview-surface kit: preparing a session's captured states, mounting
// a prepared preview, and the checks that refuse tampered or foreign
// objects.
import { describe, expect, it } from 'vitest';
import { KINDS, glb, png, pngHead, previewOf, sessionFiles, sha256, svgPage } from '../fixtures/previewProjects.mjs';
import { prepareSession, type PreparationRequest } from '../../src/previews/prepare';
import { mountPreparedProjectPreview, mountSurface, type SurfaceEvent } from '../../src/previews/mount';
import { assetProblems, glbProblems, rasterProblems, svgProblems } from '../../src/previews/integrity';
import { validateSessionPreview } from '../../src/previews/validate';
import { checkedAccess, mountHost, preparationHost, readPreviewObject } from '../../src/previews/host';
import { contrast, legible, ticks } from '../../src/previews/views/common';

type Files = Record<string, Uint8Array>;
const enc = (v: unknown) => new TextEncoder().encode(JSON.stringify(v));

// A host over files in memory, counting reads.
function memoryHost(files: Files, reads: string[] = []): PreparationRequest {
  return {
    resolveProjectObject: ({ path }) =>
      path in files ? { reference: path, sizeBytes: files[path].length, read: async () => (reads.push(path), files[path]) } : undefined,
    storeCaptureScreenshot: ({ sourceReference }) => sourceReference,
    signal: new AbortController().signal,
  };
}

// Rewrites the session document (both capture lists alike) and re-declares nothing else.
function editDocument(files: Files, edit: (doc: any) => void): Files {
  const doc = JSON.parse(new TextDecoder().decode(files['.session-document.json']));
  edit(doc);
  return { ...files, '.session-document.json': enc(doc) };
}
// Changes the public and raw record of one capture (cap-1 unless named).
const bothLists = (edit: (c: any, doc: any) => void, id = 'cap-1') => (doc: any) => {
  for (const c of [...doc.captures, ...doc.activeCaptureBuffer]) if (c.id === id) edit(c, doc);
};
// Replaces a blob's bytes and its declarations everywhere, as an honest
// writer would (so only what the change breaks shows).
function redeclare(files: Files, blob: string, bytes: Uint8Array, mediaType?: string): Files {
  const sum = sha256(bytes);
  const next = `.session-objects/${sum}`;
  const out = { ...files };
  delete out[blob];
  out[next] = bytes;
  return editDocument(out, (doc) => {
    const old = blob.slice('.session-objects/'.length);
    const entry = doc.blobRegistry[old];
    delete doc.blobRegistry[old];
    doc.blobRegistry[sum] = { ...entry, path: next, sha256: sum, sizeBytes: bytes.length, ...(mediaType ? { mediaType } : {}) };
    const walk = (v: any) => {
      if (!v || typeof v !== 'object') return;
      if (v.blob === blob) Object.assign(v, { blob: next, sha256: sum, sizeBytes: bytes.length, ...(mediaType ? { mediaType } : {}) });
      Object.values(v).forEach(walk);
    };
    walk(doc.captures);
    walk(doc.activeCaptureBuffer);
  });
}

const prepared = async (files: Files) => prepareSession(memoryHost(files));

describe('preparing a session', () => {
  it('publishes each capture with its screenshot and a preview that names only project objects', async () => {
    const { files, records } = sessionFiles('image', [{ id: 'cap-1', title: 'First' }, { id: 'cap-2' }]);
    const reads: string[] = [];
    const result = await prepareSession(memoryHost(files, reads));
    expect(result.diagnostics).toEqual([]);
    expect(result.captures.map((c) => [c.id, c.title, c.screenshot.reference])).toEqual([
      ['cap-1', 'First', records[0].screenshot.blob],
      ['cap-2', undefined, records[1].screenshot.blob],
    ]);
    const p = result.captures[0].projectPreview!;
    expect(p.value.format).toBe('assets-tv-prepared-project-preview');
    expect(p.value.version).toBe(1);
    expect(p.browserObjectReferences).toEqual([p.value.manifest.reference, p.value.assets.composite.reference]);
    expect(p.browserObjectReferences.every((r) => r.startsWith('.session-objects/'))).toBe(true);
    // Each object read once.
    expect(new Set(reads).size).toBe(reads.length);
  });

  it('offers the 3D profile its interactive scene', async () => {
    const { captures } = await prepared(sessionFiles('three-d').files);
    expect(captures[0].projectPreview?.extra).toEqual({ role: 'interactive-scene' });
  });

  const manifestBlob = (r: any) => r.projectPreview.base.manifest.blob;
  const shotBlob = (r: any) => r.screenshot.blob;

  // Each case changes one thing; the capture stays (with or without its
  // preview) or is dropped, with the diagnostic named.
  const cases: [string, (s: ReturnType<typeof sessionFiles>) => Files, { kept: boolean; preview: boolean; code?: string; message?: string }][] = [
    ['a screenshot whose bytes were changed', ({ files, records }) => ({ ...files, [shotBlob(records[0])]: files[shotBlob(records[0])].map((b, i) => (i === 40 ? b ^ 1 : b)) }),
      { kept: false, preview: false, code: 'screenshot-invalid', message: 'Capture cap-1 screenshot body does not match its declaration' }],
    ['a screenshot declared as image/bmp', ({ files, records }) => redeclare(files, shotBlob(records[0]), files[shotBlob(records[0])], 'image/bmp'),
      { kept: false, preview: false, code: 'screenshot-invalid', message: 'Capture cap-1 screenshot body does not match its declaration' }],
    ['a screenshot whose blob is missing', ({ files, records }) => { const f = { ...files }; delete f[shotBlob(records[0])]; return f; },
      { kept: false, preview: false, code: 'screenshot-invalid', message: 'Capture cap-1 screenshot is unavailable' }],
    ['a preview manifest whose bytes were changed', ({ files, records }) => { const b = new Uint8Array(files[manifestBlob(records[0])]); b[b.length - 2] ^= 1; return { ...files, [manifestBlob(records[0])]: b }; },
      { kept: true, preview: false, code: 'preview-invalid', message: 'Capture cap-1 preview manifest body does not match' }],
    ['a preview manifest of the wrong media type', ({ files, records }) => redeclare(files, manifestBlob(records[0]), files[manifestBlob(records[0])], 'application/json'),
      { kept: true, preview: false, code: 'preview-unsupported', message: 'Capture cap-1 preview manifest format is unsupported' }],
    ['a preview of another app’s profile', ({ files, records }) => {
      const doc = JSON.parse(new TextDecoder().decode(files[manifestBlob(records[0])]));
      doc.projection.profile = 'paint.canvas-layers';
      doc.state.kind = 'paint';
      return redeclare(files, manifestBlob(records[0]), enc(doc));
    }, { kept: true, preview: false, code: 'preview-invalid', message: 'Capture cap-1 preview profile paint.canvas-layers is not its app\'s' }],
    ['a preview asset outside the blob registry', ({ files, records }) => {
      const doc = JSON.parse(new TextDecoder().decode(files[manifestBlob(records[0])]));
      const extra = png(4, 4);
      doc.assets.stray = { blob: `.session-objects/${sha256(extra)}`, sha256: sha256(extra), sizeBytes: extra.length, mediaType: 'image/png' };
      return redeclare({ ...files, [doc.assets.stray.blob]: extra }, manifestBlob(records[0]), enc(doc));
    }, { kept: true, preview: false, code: 'preview-object-unavailable', message: 'Capture cap-1 preview asset stray is not registered' }],
    ['a preview whose source names another capture', ({ files }) => editDocument(files, bothLists((c) => (c.projectPreview.source.captureId = 'cap-9'))),
      { kept: true, preview: false, code: 'preview-invalid', message: 'Capture cap-1 preview source identity does not match' }],
    ['a preview with no ready manifest', ({ files }) => editDocument(files, bothLists((c) => (c.projectPreview.base.status = 'pending'))), { kept: true, preview: false }],
    ['a capture still waiting for its screenshot', ({ files }) => editDocument(files, bothLists((c) => (c.promotionStatus = 'pending-screenshot'))),
      { kept: false, preview: false, code: 'capture-invalid', message: 'Capture cap-1 is not a promoted save-aligned snapshot' }],
    ['a public capture that differs from its raw record', ({ files }) => editDocument(files, (d) => (d.activeCaptureBuffer[0].outputFiles = [])),
      { kept: false, preview: false, code: 'capture-invalid', message: 'Capture cap-1 diverges from its runtime restore record' }],
    ['an output file that climbs out of the project', ({ files }) => editDocument(files, bothLists((c) => (c.outputFiles[0].path = 'work/../../etc/passwd'))),
      { kept: false, preview: false, code: 'capture-invalid', message: 'outputFiles[0] has an invalid or duplicate restore path' }],
    ['a hidden capture', ({ files }) => editDocument(files, bothLists((c) => (c.visible = false))), { kept: false, preview: false }],
  ];
  it.each(cases)('%s', async (_name, change, want) => {
    const s = sessionFiles('image', [{ id: 'cap-1' }, { id: 'cap-2' }]);
    const result = await prepared(change(s));
    const first = result.captures.find((c) => c.id === 'cap-1');
    expect(!!first).toBe(want.kept);
    expect(!!first?.projectPreview).toBe(want.preview);
    expect(result.captures.find((c) => c.id === 'cap-2')?.projectPreview).toBeTruthy();
    expect(result.diagnostics).toEqual(want.code ? [{ code: want.code, message: want.message, captureId: 'cap-1' }] : []);
  });

  it('orders by order, unordered last, and drops a repeated snapshot', async () => {
    const { files } = sessionFiles('image', [{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
    const edited = editDocument(files, (doc) => {
      for (const list of [doc.captures, doc.activeCaptureBuffer]) {
        delete list[0].order;
        list[1].order = 5;
        list[2].order = 1;
      }
    });
    expect((await prepared(edited)).captures.map((c) => c.id)).toEqual(['c', 'b', 'a']);
    // b and c share a snapshot: neither selects one raw capture, and c repeats b.
    const repeated = editDocument(editDocument(files, bothLists((c) => (c.snapshotId = 'same'), 'b')), bothLists((c) => (c.snapshotId = 'same'), 'c'));
    const r = await prepared(repeated);
    expect(r.captures.map((c) => c.id)).toEqual(['a']);
    expect(r.diagnostics.map((d) => d.message)).toEqual(['Capture b has an ambiguous runtime snapshot selector', 'Capture c has a duplicate public identity']);
  });

  it('takes a ready enrichment over a ready base', async () => {
    const s = sessionFiles('image');
    const other = sessionFiles('image', [{ id: 'cap-1' }]);
    const edited = editDocument(s.files, bothLists((c) => (c.projectPreview.enrichment = { status: 'ready', manifest: other.records[0].projectPreview.base.manifest })));
    // Same capture, same manifest bytes: the enrichment resolves to the same blob.
    const { captures } = await prepared({ ...other.files, ...edited });
    expect(captures[0].projectPreview?.value.manifest.blob).toBe(other.records[0].projectPreview.base.manifest.blob);
  });

  const padded = (n: number) => {
    const base = enc({ schema: 'app-bridge-session-document', schemaVersion: 1, appId: 'gimp', sessionId: 's', blobRegistry: {}, captures: [], activeCaptureBuffer: [], pad: '' });
    const doc = new Uint8Array(n).fill(0x20);
    doc.set(base.subarray(0, base.length - 2));
    doc.set(enc('').subarray(0, 2), n - 2);
    doc[n - 2] = 0x22;
    doc[n - 1] = 0x7d;
    return doc;
  };

  const fatal: [string, () => Files | PreparationRequest, string, string][] = [
    ['no session document', () => ({}), 'session-not-found', 'The canonical session document is unavailable'],
    ['a document one byte over 4 MiB', () => ({ '.session-document.json': padded(4_194_305) }), 'invalid-session', 'The canonical session document has an invalid size'],
    ['a document of exactly 4 MiB', () => ({ '.session-document.json': padded(4_194_304) }), 'no-publishable-captures', 'The session contains no publishable captures'],
    ['a document that is not JSON', () => ({ '.session-document.json': new TextEncoder().encode('{nope') }), 'invalid-session', 'The canonical session document is malformed'],
    ['an app without a profile', () => editDocument(sessionFiles('image').files, (d) => (d.appId = 'notepad')), 'unsupported-session', 'The session app is not supported by this SDK'],
    ['every capture failing', () => editDocument(sessionFiles('image').files, bothLists((c) => (c.recordType = 'draft'))), 'no-publishable-captures', 'The session contains no publishable captures'],
    ['a read the host refuses', () => {
      const h = memoryHost(sessionFiles('image').files);
      return { ...h, resolveProjectObject: async (o) => { const x = await h.resolveProjectObject(o); return x && { ...x, read: () => Promise.reject(new Error('HTTP 403')) }; } };
    }, 'host-failure', 'Host failed while reading project object .session-document.json'],
    ['a cancelled preparation', () => ({ ...memoryHost(sessionFiles('image').files), signal: AbortSignal.abort() }), 'aborted', 'Session preparation was cancelled'],
  ];
  it.each(fatal)('ends on %s', async (_name, make, code, message) => {
    const given = make();
    const req = 'signal' in given ? (given as PreparationRequest) : memoryHost(given as Files);
    await expect(prepareSession(req)).rejects.toMatchObject({ code, message });
  });
});

// A prepared image capture, its files and a mount over them.
async function preparedImage(kind = 'image') {
  const { files } = sessionFiles(kind);
  const { captures } = await prepared(files);
  return { files, capture: captures[0] };
}

function mountOver(files: Files, preview: unknown, o: { presentation?: string; parse?: (r: string) => string | undefined; events?: SurfaceEvent[]; reads?: string[] } = {}) {
  const container = document.createElement('div');
  document.body.append(container);
  const handle = mountPreparedProjectPreview({
    container,
    preview,
    presentation: o.presentation ?? 'compact',
    parseReference: o.parse ? ({ reference }) => o.parse!(reference) : undefined,
    resolveObject: async ({ reference }) => {
      o.reads?.push(reference);
      if (!(reference in files)) throw new Error('missing');
      return { bytes: files[reference] };
    },
    onEvent: (e) => o.events?.push(e),
  });
  return { container, handle };
}

// Mounts a session preview straight from its document, its assets given by
// `resolveAsset`.
function mountDocument(doc: unknown, resolveAsset: Parameters<typeof mountSurface>[0]['resolveAsset']) {
  const events: SurfaceEvent[] = [];
  const container = document.createElement('div');
  const handle = mountSurface({ container, surface: { id: 'project-preview', version: 1, presentation: 'compact' }, input: doc, resolveAsset, onEvent: (e) => events.push(e) });
  return { container, handle, events };
}

describe('mounting a prepared preview', () => {
  it('draws the view in a shadow root once the manifest and assets verify', async () => {
    const { files, capture } = await preparedImage();
    const events: SurfaceEvent[] = [];
    const { container, handle } = mountOver(files, capture.projectPreview!.value, { events });
    await handle.ready;
    const host = container.firstElementChild as HTMLElement;
    expect(host.dataset).toMatchObject({ surface: 'project-preview', presentation: 'compact', theme: 'dark' });
    const root = host.shadowRoot!.querySelector('.sdk-root') as HTMLElement;
    expect(root.textContent).toContain('Image project');
    expect(root.textContent).toContain('320 x 240');
    expect(root.querySelector('img')?.getAttribute('src')).toMatch(/^blob:/);
    (root.querySelector('button.open') as HTMLButtonElement).click();
    expect(events.map((e) => e.type)).toEqual(['ready', 'request-host-action']);
    handle.dispose();
    expect(container.children.length).toBe(0);
  });

  const refusals: [string, (v: any, files: Files) => { value: any; files: Files; parse?: (r: string) => string | undefined }, string, string][] = [
    ['a manifest changed after preparation', (v, files) => {
      const b = new Uint8Array(files[v.manifest.reference]);
      b[b.length - 2] ^= 1;
      return { value: v, files: { ...files, [v.manifest.reference]: b } };
    }, 'asset-integrity', 'Prepared project preview manifest does not match its declaration'],
    ['a manifest that adds an asset preparation did not authorise', (v, files) => {
      const doc = JSON.parse(new TextDecoder().decode(files[v.manifest.reference]));
      const extra = png(4, 4);
      doc.assets.extra = { blob: `.session-objects/${sha256(extra)}`, sha256: sha256(extra), sizeBytes: extra.length, mediaType: 'image/png' };
      const bytes = enc(doc);
      const manifest = { ...v.manifest, sha256: sha256(bytes), blob: `.session-objects/${sha256(bytes)}`, reference: `.session-objects/${sha256(bytes)}`, sizeBytes: bytes.length };
      return { value: { ...v, manifest }, files: { ...files, [manifest.reference]: bytes } };
    }, 'invalid-input', 'Prepared project preview asset authorization does not match'],
    ['an asset whose digest was tampered with', (v, files) => {
      const ref = v.assets.composite.reference;
      const b = new Uint8Array(files[ref]);
      b[b.length - 20] ^= 0xff;
      return { value: v, files: { ...files, [ref]: b } };
    }, 'asset-integrity', 'Preview asset integrity failed: composite bytes do not match sha256'],
    ['an asset read from outside the route', (v, files) => ({
      value: { ...v, assets: { composite: { ...v.assets.composite, reference: 'https://example.com/steal.png' } } },
      files,
      parse: (r) => (r.startsWith('.session-objects/') ? r : undefined),
    }), 'invalid-input', 'Prepared project preview names an object reference the host refused'],
    ['a value of an unknown format', (v, files) => ({ value: { ...v, format: 'something-else' }, files }), 'invalid-input', 'Prepared project preview value is invalid or unsupported'],
  ];
  it.each(refusals)('refuses %s', async (_name, change, code, message) => {
    const { files, capture } = await preparedImage();
    const { value, files: f, parse } = change(structuredClone(capture.projectPreview!.value), files);
    const events: SurfaceEvent[] = [];
    const { handle } = mountOver(f, value, { events, parse });
    await expect(handle.ready).rejects.toMatchObject({ code, message });
    expect(events).toContainEqual(expect.objectContaining({ type: 'error', code, message }));
  });

  it('refuses a presentation of "full" before reading anything', async () => {
    const { files, capture } = await preparedImage();
    const reads: string[] = [];
    const { handle } = mountOver(files, capture.projectPreview!.value, { presentation: 'full', reads });
    await expect(handle.ready).rejects.toMatchObject({ code: 'unsupported-surface', message: 'Unsupported project-preview presentation: "full"' });
    expect(reads).toEqual([]);
  });

  it('ends with "aborted" and sends no error when disposed while assets load', async () => {
    const { doc, blobs } = previewOf('image');
    let release: () => void = () => {};
    const { handle, events } = mountDocument(doc, ({ declaration }) => new Promise((r) => (release = () => r({ bytes: blobs[declaration.blob].bytes }))));
    await new Promise((r) => setTimeout(r, 20));
    handle.dispose();
    release();
    await expect(handle.ready).rejects.toMatchObject({ code: 'aborted' });
    expect(events).toEqual([]);
  });
});

describe('asset and preview checks', () => {
  const svg = (body: string) => new TextEncoder().encode(`<svg xmlns="http://www.w3.org/2000/svg">${body}</svg>`);
  const cases: [string, string[], string[]][] = [
    ['an SVG whose links all start with #', svgProblems(svg('<use href="#a"/><rect fill="url(#g)"/>')), []],
    ['an SVG with an external image link', svgProblems(svg('<image href="https://example.com/x.png"/>')), ['contains a non-fragment resource reference']],
    ['an SVG with a script', svgProblems(svg('<script>alert(1)</script>')), ['contains executable content']],
    ['an SVG with an event attribute', svgProblems(svg('<rect onclick="x()"/>')), ['contains executable content']],
    ['an SVG loading a stylesheet', svgProblems(svg('<style>@import "https://example.com/a.css";</style>')), ['contains an external stylesheet, URL, or entity reference']],
    ['text that is no SVG', svgProblems(new TextEncoder().encode('<html></html>')), ['has no SVG root']],
    ['the fixture page', svgProblems(svgPage('x')), []],
    ['a PNG 20,000 pixels wide', rasterProblems('image/png', pngHead(20_000, 10)), ['exceeds decoded image dimension limits']],
    ['a PNG of another size than declared', rasterProblems('image/png', pngHead(10, 10), { width: 12 }), ['decoded dimensions do not match the asset declaration']],
    ['a JPEG without a frame', rasterProblems('image/jpeg', new Uint8Array([0xff, 0xd8, 0xff, 0xd9])), ['has an invalid or unsupported raster image header']],
    ['a glTF binary of one box', glbProblems(glb()), []],
    ['a truncated glTF binary', glbProblems(glb().subarray(0, 12)), ['is truncated']],
    ['a glTF binary of version 1', glbProblems((() => { const b = new Uint8Array(glb()); b[4] = 1; return b; })()), ['has an invalid GLB header']],
  ];
  it.each(cases)('%s', (_name, got, want) => expect(got).toEqual(want));

  it('names every problem of a fetched asset together', async () => {
    const bytes = pngHead(20_000, 10);
    const problems = await assetProblems({ blob: '', sha256: 'f'.repeat(64), sizeBytes: 1, mediaType: 'image/png' }, bytes);
    expect(problems).toEqual(['byte length does not match sizeBytes', 'bytes do not match sha256', 'exceeds decoded image dimension limits']);
  });

  const semantic: [string, (d: any) => void, string, string?][] = [
    ['a profile of another kind', (d) => (d.projection.profile = 'paint.canvas-layers'), 'projection.profile paint.canvas-layers needs state.kind paint'],
    ['a role the kind does not have', (d) => d.state.representations.items.push({ role: 'slide-render', assetId: 'composite', subject: { kind: 'slide', id: 'x' } }), 'role slide-render is not allowed for image'],
    ['an undeclared asset', (d) => (d.state.representations.items[0].assetId = 'missing'), 'assetId missing is not a declared asset'],
    ['a parent that does not exist', (d) => (d.state.layers.items[1].parentId = 'ghost'), 'parentId ghost names no item'],
    ['a partial collection without a larger total', (d) => Object.assign(d.state.layers, { status: 'partial', totalCount: 2 }), 'is partial without a larger totalCount'],
    ['a send to a route that does not exist', (d) => (d.state.tracks.items[0].sends = { status: 'complete', items: [{ id: 's1', type: 'aux', target: { kind: 'route', id: 'ghost' } }] }),
      'state.tracks.items[0].sends.items[0].target route ghost names nothing', 'audio'],
    ['a script attached to a node that does not exist', (d) => d.state.scripts.items[0].nodeIds.push('ghost'),
      'state.scripts.items[0].nodeIds ghost names nothing', 'game'],
    ['a slide on a layout that does not exist', (d) => (d.state.slides.items[1].layoutId = 'ghost'), 'state.slides.items[1].layoutId ghost names nothing', 'deck'],
    ['a section listing a slide that does not exist', (d) => (d.state.sections = { status: 'complete', items: [{ id: 'sec', slideIds: ['sl1', 'ghost'] }] }),
      'state.sections.items[0].slideIds ghost names nothing', 'deck'],
  ];
  it.each(semantic)('refuses %s', (_name, change, part, kind = 'image') => {
    const { doc } = previewOf(kind);
    change(doc);
    const r = validateSessionPreview(doc);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.message).toContain(part);
  });

  it('accepts every fixture kind', () => {
    for (const kind of Object.keys(KINDS)) expect([kind, validateSessionPreview(previewOf(kind).doc)]).toEqual([kind, { ok: true }]);
  });
});

describe('the page host', () => {
  const access = { projectId: 'p1', objects: [{ path: '.session-document.json', sizeBytes: 3 }, { path: 'notes.txt', sizeBytes: 1 }], route: '/tavrel-preview-objects/p1/', accessHeader: 'X-Tavrel-Preview-Access', accessToken: 't' };

  it('reads only listed preview objects, from the route, with the access header', async () => {
    const asked: [string, RequestInit | undefined][] = [];
    const fetchImpl = (async (url: string, init?: RequestInit) => (asked.push([url, init]), new Response('{}'))) as unknown as typeof fetch;
    const a = checkedAccess(access)!;
    expect(a.objects.map((o) => o.path)).toEqual(['.session-document.json']);
    const host = preparationHost(a, fetchImpl);
    expect(host.resolveProjectObject({ path: 'notes.txt' })).toBeUndefined();
    await host.resolveProjectObject({ path: '.session-document.json' })!.read({ signal: new AbortController().signal });
    expect(asked[0][0]).toBe('/tavrel-preview-objects/p1/.session-document.json');
    expect(asked[0][1]?.headers).toEqual({ 'X-Tavrel-Preview-Access': 't' });
    expect(asked[0][1]?.cache).toBe('no-store');
    const m = mountHost(a, ['.session-objects/' + 'a'.repeat(64), '../secret', 'https://example.com/x']);
    expect(['.session-objects/' + 'a'.repeat(64), '../secret', 'https://example.com/x', '.session-objects/' + 'b'.repeat(64)].map((reference) => m.parseReference({ reference })))
      .toEqual(['.session-objects/' + 'a'.repeat(64), undefined, undefined, undefined]);
  });

  it('refuses an access whose route leaves the preview-object route, and names a failed read', async () => {
    expect(checkedAccess({ ...access, route: 'https://example.com/' })).toBeUndefined();
    expect(checkedAccess({ ...access, route: '/tavrel-preview-objects/other/' })).toBeUndefined();
    const denied = (async () => new Response('no', { status: 403 })) as unknown as typeof fetch;
    await expect(readPreviewObject(checkedAccess(access)!, '.session-document.json', undefined, denied)).rejects.toThrow(
      'Tavrel could not read the preview object .session-document.json (HTTP 403).',
    );
  });
});

describe('view rules', () => {
  it('makes sheet and shape colours legible', () => {
    expect(legible('#1f2d3a')).toEqual({ background: '#1f2d3a', color: '#ffffff' });
    expect(legible('#f5f5dc')).toEqual({ background: '#f5f5dc', color: '#000000' });
    expect(legible(undefined, '#202020')).toEqual({ background: '#ffffff', color: '#202020' });
    expect(legible(undefined, '#ffcc00')).toEqual({ color: '#ffcc00' });
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 5);
  });

  it('lays timeline ticks at steps that fit, ending on the rounded end', () => {
    expect(ticks(12, 7).map((t) => t.label)).toEqual(['0:00', '0:02', '0:04', '0:06', '0:08', '0:10', '0:12']);
    expect(ticks(0.95, 7).map((t) => t.label)).toEqual(['0:00.0', '0:00.2', '0:00.4', '0:00.6', '0:00.8', '0:01.0']);
    expect(ticks(undefined, 7)).toEqual([]);
  });
});

// The view of a fixture kind, its state changed by `edit`, drawn in a
// mounted surface; with the events it sent.
async function drawnView(kind: string, edit: (state: any) => void = () => {}) {
  const { doc, blobs } = previewOf(kind);
  edit(doc.state);
  const { container, handle, events } = mountDocument(doc, async ({ declaration }) => ({ bytes: blobs[declaration.blob].bytes }));
  await handle.ready;
  return { root: (container.firstElementChild as HTMLElement).shadowRoot!.querySelector('.sdk-root') as HTMLElement, events };
}
const inspectorRows = (panel: Element | null | undefined) =>
  Object.fromEntries([...(panel?.querySelectorAll('dt') ?? [])].map((dt) => [dt.textContent, [...dt.nextElementSibling!.childNodes].map((n) => n.textContent)]));
const panelTitled = (root: HTMLElement, title: string) => [...root.querySelectorAll('section.panel')].find((p) => p.querySelector('h3')?.textContent === title);

describe('drawn views', () => {
  it('shows a route\'s chain in order with each first parameter, and its sends with levels', async () => {
    const { root } = await drawnView('audio', (st) => {
      st.tracks.items[0].processors.items.push(
        { id: 'gate', name: 'Gate', type: 'dynamics', nativeIndex: 2, parameters: { status: 'complete', items: [{ id: 'on', name: 'Enabled', value: true }] } },
        { id: 'bare', type: 'limiter', nativeIndex: 3 },
      );
      st.tracks.items[0].sends.items.push({ id: 'off', type: 'aux', target: { kind: 'external', id: 'hw-out' }, enabled: false, preFader: true });
    });
    const rows = inspectorRows(panelTitled(root, 'Route detail'));
    expect(rows.Processing).toEqual(['EQ · Low shelf 2.5 dB · Active', 'Compressor · Ratio 4 · Bypassed', 'Gate · Enabled On · Active', 'limiter · Active']);
    expect(rows.Sends).toEqual(['Bass −12.0 dB', 'hw-out (pre-fader, off)']);
    expect(rows.Pan).toEqual(['C']);
    // A route without processors or sends leaves those rows out.
    (panelTitled(root, 'Session topology')!.querySelector('button[data-id="bass"]') as HTMLButtonElement).click();
    expect(Object.keys(inspectorRows(panelTitled(root, 'Route detail')))).not.toContain('Processing');
    expect(panelTitled(root, 'Session topology')!.querySelector('button[data-id="drums"]')!.textContent).toContain('4 processors · send to Bass −12.0 dB');
  });

  // The slide stage: a render as it is; without one, boxes from bounds and
  // connectors from their points.
  const stage = async (edit: (st: any) => void, slide?: string) => {
    const { root, events } = await drawnView('deck', edit);
    if (slide) {
      (panelTitled(root, 'Presentation order')!.querySelector(`button[data-id="${slide}"]`) as HTMLButtonElement).click();
      await new Promise((r) => setTimeout(r, 20));
    }
    const el = root.querySelector('.stage')!;
    return {
      slide: (el as HTMLElement).dataset.slide,
      image: !!el.querySelector('img'),
      boxes: el.querySelectorAll(':scope > svg > g > rect').length,
      lines: [...el.querySelectorAll('polyline')].map((l) => [l.getAttribute('points'), l.getAttribute('stroke')]),
      notice: el.querySelector('.notice')?.textContent,
      root,
      events,
    };
  };
  const connector = (i: number) => ({ id: `k${i}`, type: 'connector', points: [{ x: i, y: 0 }, { x: i, y: 10 }] });
  const box = (i: number, bounded = true) => ({ id: `${bounded ? 'b' : 'u'}${i}`, type: 'rectangle', ...(bounded ? { bounds: { x: i, y: 0, width: 5, height: 5 } } : {}) });
  const shapes = (st: any, id: string, list: any[]) => (st.slides.items.find((x: any) => x.id === id).shapes = { status: 'complete', items: list });

  it('draws connectors from their points on a slide without a render, and none over a render', async () => {
    const bent = await stage(() => {}, 'sl3');
    expect(bent).toMatchObject({ slide: 'sl3', image: false, boxes: 4, lines: [['150,90 200,90 200,150 250,150', '#e06c50']] });
    expect(bent.events).toContainEqual(expect.objectContaining({ type: 'inspect' }));
    const rendered = await stage((st) => shapes(st, 'sl1', [box(1), connector(1)]));
    expect(rendered).toMatchObject({ slide: 'sl1', image: true, boxes: 0, lines: [] });
  });

  const caps: [string, any[], { boxes: number; lines: number; notice?: string }][] = [
    ['at most 80 boxes, counted among the bounded shapes only', [...Array.from({ length: 30 }, (_, i) => box(i, false)), ...Array.from({ length: 90 }, (_, i) => box(i))], { boxes: 80, lines: 0 }],
    ['at most 24 connectors', Array.from({ length: 30 }, (_, i) => connector(i)), { boxes: 0, lines: 24 }],
    ['a slide of connectors only', [connector(1)], { boxes: 0, lines: 1 }],
    ['a slide with nothing drawable', [box(1, false)], { boxes: 0, lines: 0, notice: '3 · Flow · 1 object' }],
  ];
  it.each(caps)('draws %s', async (_name, list, want) => {
    const got = await stage((st) => shapes(st, 'sl3', list), 'sl3');
    expect({ boxes: got.boxes, lines: got.lines.length, ...(got.notice ? { notice: got.notice } : {}) }).toEqual(want);
  });

  it('gives the filmstrip the loaded render or the first 24 shapes of each slide', async () => {
    const { root } = await stage((st) => shapes(st, 'sl2', Array.from({ length: 30 }, (_, i) => box(i))));
    const thumbs = [...panelTitled(root, 'Presentation order')!.querySelectorAll('.thumb')];
    expect(thumbs.map((t) => (t.querySelector('img') ? 'render' : t.querySelectorAll('rect').length))).toEqual(['render', 24, 4]);
  });

  // A table and a chart on the Flow slide, drawn in their boxes.
  const onFlow = async (shape: any) => {
    const got = await stage((st) => shapes(st, 'sl3', [{ id: 'x', type: 'table', name: 'X', bounds: { x: 10, y: 10, width: 300, height: 150 }, ...shape }]), 'sl3');
    const stageEl = got.root.querySelector('.stage')!;
    return {
      cells: [...stageEl.querySelectorAll('g.table')].map((g) => {
        const rects = [...g.querySelectorAll('rect.cell')];
        const rows = [...new Set(rects.map((r) => r.getAttribute('y')))].length;
        return { rows, cols: rects.length / Math.max(rows, 1), texts: [...g.querySelectorAll('text')].map((t) => t.textContent) };
      })[0],
      bars: [...stageEl.querySelectorAll('rect.bar')].map((r) => Number(r.getAttribute('height'))),
      colours: [...new Set([...stageEl.querySelectorAll('rect.bar')].map((r) => r.getAttribute('fill')))],
      html: stageEl.innerHTML,
    };
  };
  const grid = (rows: number, cols: number) => Array.from({ length: rows }, (_, r) => Array.from({ length: cols }, (_, c) => `r${r}c${c}`));
  const tableCases: [string, string[][], { rows: number; cols: number; texts: string[] }][] = [
    ['a table larger than 4 by 5 cut to 4 by 5', grid(6, 7), { rows: 4, cols: 5, texts: grid(4, 5).flat() }],
    ['a ragged table as wide as its widest kept row, blanks left empty', [['a'], ['b', '', 'c'], ['d', 'e']], { rows: 3, cols: 3, texts: ['a', 'b', 'c', 'd', 'e'] }],
  ];
  it.each(tableCases)('draws %s', async (_name, cells, want) => {
    const got = await onFlow({ table: { rowCount: cells.length, columnCount: 7, cells } });
    expect(got.cells).toEqual(want);
  });

  const chartCases: [string, any, number[], string[]][] = [
    ['12 values cut to 10, scaled to the largest drawn, the smallest at 5%', { data: [[100, 1, 50, 3, 4, 5, 6, 7, 8, 9, 200, 300]] }, [100, 5, 50, 5, 5, 5, 6, 7, 8, 9], ['#65bdad']],
    ['series after series, each in its colour, a negative value at 5%', { data: [[4], [-2, 8]], series: [{ color: '#ff0000' }, { color: '#0000ff' }] }, [50, 5, 100], ['#ff0000', '#0000ff']],
    ['a largest value of zero', { data: [[0, 0]] }, [5, 5], ['#65bdad']],
    ['a negative largest value', { data: [[-3, -1]] }, [5, 5], ['#65bdad']],
  ];
  it.each(chartCases)('draws a chart of %s', async (_name, chart, heights, colours) => {
    const got = await onFlow({ type: 'chart', chart });
    expect(got.bars.map((h) => Math.round(h))).toEqual(heights);
    expect(got.colours).toEqual(colours);
    expect(got.html).not.toMatch(/NaN|Infinity/);
  });

  it('keeps a chart without values a plain box', async () => {
    const got = await onFlow({ type: 'chart', text: 'Empty chart', chart: { data: [[]] } });
    expect(got).toMatchObject({ bars: [] });
    expect(got.html).toContain('Empty chart');
  });

  it('lists the chosen slide\'s objects, and draws only the latest choice', async () => {
    const { root } = await stage((st) => (st.slides.items.find((x: any) => x.id === 'sl2').shapes = { status: 'complete', items: [] }));
    const objects = () => panelTitled(root, 'Slide objects') as HTMLElement;
    const pick = (id: string) => (panelTitled(root, 'Presentation order')!.querySelector(`button[data-id="${id}"]`) as HTMLButtonElement).click();
    const settle = () => new Promise((r) => setTimeout(r, 20));
    const listed = () => [...objects().querySelectorAll('.list div')].map((d) => d.textContent);
    expect(listed()).toEqual(['title · text']);
    pick('sl3');
    await settle();
    expect(listed()).toEqual(['idea · rectangle', 'ship · rectangle', 'arrow · connector', 'Schedule · table', 'Velocity · chart']);
    // A slide without objects hides the panel; its render, asked for first,
    // does not draw over a slide chosen while it loads.
    pick('sl2');
    pick('sl3');
    await settle();
    expect(root.querySelector<HTMLElement>('.stage')!.dataset.slide).toBe('sl3');
    expect(objects().hidden).toBe(false);
    pick('sl2');
    await settle();
    expect(root.querySelector<HTMLElement>('.stage')!).toMatchObject({ dataset: { slide: 'sl2' } });
    expect(objects().hidden).toBe(true);
  });
});

describe('the page preparation', () => {
  it('keeps unchanged captures as they were and names diagnostics with their captures', async () => {
    const { keepUnchanged, diagnosticsText } = await import('../../src/previews/pagePreviews');
    const { captures } = await prepared(sessionFiles('image', [{ id: 'cap-1' }, { id: 'cap-2' }]).files);
    const again = structuredClone(captures);
    again[1].title = 'Renamed';
    const kept = keepUnchanged(captures, again);
    expect(kept[0]).toBe(captures[0]);
    expect(kept[1]).toBe(again[1]);
    expect(diagnosticsText('p1', { captures: [], diagnostics: [{ code: 'preview-invalid', message: 'x', captureId: 'cap-1' }, { code: 'capture-invalid', message: 'y' }] })).toBe(
      "Some of project p1's captured states have no preview: preview-invalid (cap-1), capture-invalid",
    );
  });
});
