// The home view's words and the welcome's sums.
import { describe, expect, it } from 'vitest';
import { Capsule } from '../../src/bridge/records/catalog';
import { Project } from '../../src/bridge/records/project';
import {
  blankItemLabel, blankModes, blankRequest, commonFolder, currentFiles, filesSummary, relativeTime, restorePointLabel,
  restorePointName, routingNote, titleWords, fileActions,
} from '../../src/state/words';
import { PictureCache } from '../../src/home/pictures';
import { appSizes, chosenSizes, gb, totalLine } from '../../src/state/welcome';
import { accountText, aiStatus, settingsSections } from '../../src/settings/sections';

const NOW = Date.parse('2026-06-15T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe('relative times', () => {
  it.each([
    ['', 'Recently updated'],
    ['not a date', 'Recently updated'],
    [ago(5_000), 'Just now'],
    [ago(59_000), 'Just now'],
    [ago(60_000), '1m ago'],
    [ago(30 * 1000 + 44 * MIN), '45m ago'],
    [ago(HOUR), '1h ago'],
    [ago(23 * HOUR + 10 * MIN), '23h ago'],
    [ago(DAY), '1d ago'],
    [ago(6 * DAY + 11 * HOUR), '6d ago'],
    [ago(10 * DAY), 'Jun 5'],
    [ago(400 * DAY), 'May 11, 2025'],
    [new Date(NOW + HOUR).toISOString(), 'Just now'],
  ])('%s reads %s', (iso, want) => {
    expect(relativeTime(iso, NOW, 'en-US')).toBe(want);
  });
});

describe('restore-point labels', () => {
  const at = new Date('2026-03-04T09:05:07');
  it('is the date and time, with seconds when that label is taken', () => {
    const first = restorePointLabel(at, [], 'en-US');
    expect(first).toBe('Mar 4, 2026, 9:05 AM');
    expect(restorePointLabel(at, [first], 'en-US')).toBe('Mar 4, 2026, 9:05:07 AM');
  });
  it.each([
    [{ name: 'Before the edit', createdAt: '2026-03-04T09:05:07' }, 'Before the edit'],
    [{ name: 'auto snapshot', createdAt: '2026-03-04T09:05:07' }, 'Mar 4, 2026, 9:05 AM'],
    [{ name: 'auto snapshot', createdAt: 'bad' }, 'auto snapshot'],
  ])('shows %o as %s', (s, want) => {
    expect(restorePointName(s, 'en-US')).toBe(want);
  });
});

describe('mode and template words', () => {
  const doc = new Capsule({ id: 'document-tavrel', tavrelName: 'Document Tavrel', createModes: ['blank-document', 'from-template', 'prompt-first', 'open-existing'] });
  const bare = new Capsule({ id: 'godot', tavrelName: 'Game Tavrel', createModes: ['prompt-first'] });
  it.each([
    ['project-brief', 'Project Brief'],
    ['weekly_report.v2', 'Weekly Report V2'],
    ['3d--scene', '3d Scene'],
  ])('%s gives %s', (id, want) => expect(titleWords(id)).toBe(want));
  it('names the blank modes, and a plain blank project for an app with none', () => {
    expect(blankModes(doc)).toEqual(['blank-document']);
    expect(blankModes(bare)).toEqual([]);
    expect(blankItemLabel('blank-document')).toBe('Blank document');
    expect(blankItemLabel(undefined)).toBe('Blank project');
  });
  it('builds the blank request and its notice', () => {
    expect(blankRequest(doc, 'blank-document')).toEqual({
      request: { name: 'Document Tavrel Document', origin: 'blank', capsuleId: 'document-tavrel', creationIntent: 'blank-document' },
      notice: 'New document project created.',
    });
    const paint = new Capsule({ id: 'paint-tavrel', tavrelName: 'Paint', createModes: ['blank-canvas', 'photo_collage'] });
    expect(blankRequest(paint, 'blank-canvas').request.name).toBe('Paint Canvas');
    expect(blankRequest(paint, 'photo_collage')).toMatchObject({ request: { name: 'Paint Photo Collage' }, notice: 'Photo Collage project created.' });
    expect(blankRequest(bare, undefined).request).toEqual({ name: 'Game Tavrel project', origin: 'blank', capsuleId: 'godot', creationIntent: 'prompt-first' });
  });
});

describe('the routing note', () => {
  const names: Record<string, string> = { 'document-tavrel': 'Document Tavrel', 'image-tavrel': 'Image Tavrel' };
  const name = (id: string) => names[id] ?? '';
  const made = (reason: string, file = '/home/u/Pictures/cat.png') =>
    new Project({ capsuleId: 'image-tavrel', capsuleRouting: { reason }, sourceFilePath: file });
  it.each([
    [made('selected-tavrel-unsupported'), 'document-tavrel', 1, 'Document Tavrel cannot open cat.png; opened in Image Tavrel.'],
    [made('selected-tavrel-unsupported'), '', 1, ''],
    [made('source-file-inferred'), '', 1, 'Opened cat.png in Image Tavrel.'],
    [made('source-file-inferred'), '', 2, 'Opened cat.png and 1 other file in Image Tavrel.'],
    [made('source-file-inferred', ''), '', 4, 'Opened this file and 3 other files in Image Tavrel.'],
    [made('selected'), '', 1, ''],
  ])('%#', (p, asked, count, want) => expect(routingNote(p, name, asked, count)).toBe(want));
});

describe('current files', () => {
  const f = (area: string, path: string, size = 1024, isDirectory = false) => ({ area, path, areaPath: path, name: path.split('/').pop()!, size, isDirectory, modifiedAt: '' });
  it('leaves out logs, traces, hidden paths and folders, sorted by path', () => {
    const listed = currentFiles([
      f('source', 'b.txt'), f('logs', 'run.log'), f('session-traces', 't.jsonl'), f('source', '.git/config'),
      f('source', 'docs/.hidden'), f('source', 'docs', 0, true), f('source', 'a.txt'),
    ]);
    expect(listed.map((x) => x.path)).toEqual(['a.txt', 'b.txt']);
  });
  it('names the folder all files share', () => {
    const inDocs = [f('source', 'docs/a.txt'), f('source', 'docs/sub/b.txt')];
    expect(commonFolder(inDocs)).toBe('docs');
    expect(filesSummary(inDocs)).toBe('2 files · 2 KB · in docs');
    expect(filesSummary([f('source', 'a.txt', 512)])).toBe('1 file · 512 B');
  });
});

describe("a file row's actions", () => {
  // A listed file: its path holds the area, the calls take the path inside it.
  const file = (area: string, inside: string) => ({ area, path: `${area}/${inside}`, areaPath: inside, name: inside.split('/').pop()!, size: 5, isDirectory: false, modifiedAt: 't' });
  const writer = new Capsule({ id: 'document-tavrel', tavrelName: 'Document Tavrel', appId: 'libre-writer', opensRequestedDocument: true, fileTypes: ['.odt', '.txt'] });
  const gimp = new Capsule({ id: 'image-tavrel', tavrelName: 'Image Tavrel', appId: 'gimp', takesStartingFiles: true });
  it.each([
    ['a working file the app opens', file('working', 'notes/meeting-notes.txt'), writer, ['Open in Document Tavrel', "Open with this computer's app", 'Download…'], { requestedDocument: 'notes/meeting-notes.txt' }],
    ['a source file of a type the app opens', file('source', 'draft.odt'), writer, ["Open with this computer's app", 'Download…'], undefined],
    ['a source file the app would take to start with', file('source', 'cat.png'), gimp, ["Open with this computer's app", 'Download…'], undefined],
    ['a starting file', file('working', 'cat.png'), gimp, ['Open in Image Tavrel', "Open with this computer's app", 'Download…'], { startingFiles: ['cat.png'] }],
    ['a file the app does not take', file('working', 'photo.heic'), writer, ["Open with this computer's app", 'Download…'], undefined],
    ['no app', file('source', 'a.txt'), undefined, ["Open with this computer's app", 'Download…'], undefined],
  ])('%s', (_, f, capsule, labels, options) => {
    const actions = fileActions(f, capsule);
    expect(actions.map((a) => a.label)).toEqual(labels);
    const inApp = actions.find((a) => a.kind === 'open-in-app');
    expect(inApp && 'options' in inApp ? inApp.options : undefined).toEqual(options);
  });
});

describe('file pictures', () => {
  const file = (name: string) => ({ area: 'source', path: `source/${name}`, areaPath: name, name, size: 1, isDirectory: false, modifiedAt: 't' });
  // A drawing that waits until let go, to hold a project's run mid-way.
  function drawer() {
    const asked: string[] = [];
    const waiting: (() => void)[] = [];
    const draw = (projectId: string, area: string, inside: string) => {
      asked.push(`${projectId}:${area}:${inside}`);
      return new Promise<string>((resolve) => waiting.push(() => resolve(`data:image/png;base64,${inside}`)));
    };
    const release = async () => {
      while (waiting.length) waiting.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { asked, draw, release };
  }
  it("draws a newly chosen project's files while another project's still draw, with the path inside the area", async () => {
    const d = drawer();
    const cache = new PictureCache(d.draw);
    const first = cache.request('p1', [file('a.txt'), file('b.txt')]);
    const second = cache.request('p2', [file('c.txt')]);
    expect(d.asked).toEqual(['p1:source:a.txt', 'p2:source:c.txt']);
    for (let i = 0; i < 3; i++) await d.release();
    await Promise.all([first, second]);
    expect(cache.get('p2', file('c.txt'))).toBe('data:image/png;base64,c.txt');
    expect(cache.get('p1', file('b.txt'))).toBe('data:image/png;base64,b.txt');
  });
  it('keeps at most its bound, dropping the oldest, and draws a long list once', async () => {
    const d = drawer();
    const cache = new PictureCache(d.draw, 2);
    const run = cache.request('p', [file('a'), file('b'), file('c')]);
    for (let i = 0; i < 4; i++) await d.release();
    await run;
    expect(d.asked).toHaveLength(3);
    expect(cache.pictures.value.size).toBe(2);
    expect(cache.get('p', file('a'))).toBeUndefined();
    expect(cache.get('p', file('c'))).toBeDefined();
  });
});

describe('the welcome total', () => {
  const GB = 1024 ** 3;
  const app = (id: string, appId: string, download: number, install: number, engine = '') =>
    new Capsule({ id, appId, engine, tavrelName: id, platformImages: [{ downloadSizeBytes: download * GB, installSizeBytes: install * GB }] });
  const doc = app('document-tavrel', 'libre-writer', 1.5, 3, 'libreoffice-writer');
  const sheet = app('data-tavrel', 'libre-calc', 1.6, 3.2, 'libreoffice-calc');
  const slides = app('deck-tavrel', 'libre-impress', 1.4, 3.1, 'libreoffice-impress');
  const gimp = app('image-tavrel', 'gimp', 2, 4);
  it("takes an app's own sizes when its catalog entry has no image for this computer", () => {
    const sample = new Capsule({ id: 'sample-app', tavrelName: 'Sample app', downloadSizeBytes: 0.5 * GB, installSizeBytes: GB });
    expect(appSizes(sample)).toEqual({ download: 0.5 * GB, install: GB });
    expect(totalLine([sample], { setupDownloadBytes: 0, setupDiskBytes: 0, freeDiskBytes: 0 }).text).toBe('0.5 GB for 1 app.');
    // A small app still shows a size.
    expect(gb(12 * 1024 * 1024)).toBe('0.1 GB');
  });
  it('counts the shared office package once, at its largest', () => {
    expect(chosenSizes([doc, sheet, slides])).toEqual({ download: 1.6 * GB, install: 3.2 * GB });
    expect(chosenSizes([doc, gimp])).toEqual({ download: 3.5 * GB, install: 7 * GB });
  });
  it.each([
    [[doc, gimp], { setupDownloadBytes: 0.3 * GB, setupDiskBytes: 1 * GB, freeDiskBytes: 100.9 * GB }, '3.5 GB for 2 apps, and 0.3 GB once for the space it runs in. 100 GB free.', false],
    [[gimp], { setupDownloadBytes: 0, setupDiskBytes: 0, freeDiskBytes: 0 }, '2.0 GB for 1 app.', false],
    [[gimp], { setupDownloadBytes: 0, setupDiskBytes: 1 * GB, freeDiskBytes: 4.5 * GB }, '5.0 GB needed with the space it runs in, 4.5 GB free. Make room first.', true],
    [[doc, gimp], { setupDownloadBytes: 0, setupDiskBytes: 0, freeDiskBytes: 6.95 * GB }, '7.0 GB needed, 6.9 GB free. Choose fewer, or make room first.', true],
  ])('%#', (chosen, w, text, blocked) => expect(totalLine(chosen, w)).toEqual({ text, blocked }));
  it('writes whole GB from ten up, judged after rounding as asked', () => {
    expect([gb(9.94 * GB, 'up'), gb(9.96 * GB), gb(9.99 * GB, 'down'), gb(12.2 * GB, 'up'), gb(12.9 * GB, 'down')]).toEqual([
      '10 GB', '10 GB', '9.9 GB', '13 GB', '12 GB',
    ]);
  });
});

describe('settings words', () => {
  it('shows the account section only with both remote addresses', () => {
    const ids = (s: Record<string, unknown>) => settingsSections(s).map((x) => x.id);
    expect(ids({ tavrelWorkerUrl: 'http://127.0.0.1:1', kovaroBootstrapUrl: ' ' })).not.toContain('account');
    expect(ids({ tavrelWorkerUrl: 'http://127.0.0.1:1', kovaroBootstrapUrl: 'http://127.0.0.1:2' })).toContain('account');
  });
  const a = { phase: 'ready' as const, available: true, signedIn: false, email: '', error: '', planName: '', mediaUnits: undefined as number | undefined };
  it.each([
    [{ ...a, phase: 'loading' as const }, 'Checking your Brannoc account.'],
    [{ ...a, signedIn: true, email: 'a@b.example', planName: 'Studio', mediaUnits: 1 }, 'Signed in as a@b.example. Tavrel AI uses your Studio plan. You have 1 media unit left for images, sound and video.'],
    [{ ...a, signedIn: true, mediaUnits: 3 }, 'Signed in as your Brannoc account. Tavrel AI uses your Brannoc plan. You have 3 media units left for images, sound and video.'],
    [{ ...a, signedIn: true, error: 'x' }, 'Signed in as your Brannoc account.'],
    [{ ...a, available: false }, 'Signing in with a Brannoc account is coming soon.'],
    [{ ...a, available: false, mediaUnits: 2 }, 'You have 2 media units left for images, sound and video. Signing in with a Brannoc account is coming soon.'],
  ])('%#', (state, want) => expect(accountText(state)).toBe(want));
  it.each([
    [undefined, 'Checking Copilot connection.'],
    [{ provider: 'tavrel-worker', ready: true }, 'Tavrel AI is ready.'],
    [{ provider: 'local', configured: true, reachable: true }, 'Local Copilot is reachable.'],
    [{ state: 'unconfigured' }, 'Copilot endpoint is not configured.'],
    [{ provider: 'tavrel-worker' }, 'Tavrel AI is set up when the app opens.'],
    [{ provider: 'local', configured: true, reachable: false }, 'Local Copilot is not ready.'],
    [{ provider: 'openai', configured: true }, 'Copilot may need network.'],
  ])('AI status %#', (c, title) => expect(aiStatus(c).title).toBe(title));
});
