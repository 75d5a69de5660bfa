// The project page's captured-state timeline and showcase rules.
import { describe, expect, it } from 'vitest';
import { captureEntries, documentSignature } from '../../src/showcase/captures';
import { actionText, layeredEntries, layeredFrame, sortedFiles, trackPlayback, verificationText } from '../../src/showcase/showcaseWords';
import { fieldOfView, sizeText, viewerBackground } from '../../src/showcase/ModelViewer';

const aligned = { projectFiles: 'content-addressed-at-save', screenshot: 'aligned', conversationRange: 'capture-event-range' };
const promoted = (id: string, at: string, extra: Record<string, unknown> = {}) => ({
  id, snapshotId: `snap-${id}`, snapshotCreatedAt: at, promotionStatus: 'promoted', snapshotRelation: aligned, screenshot: { blob: `.session-objects/${id}` }, ...extra,
});

describe('captured-state timeline', () => {
  it('lists newest first, numbers the oldest 1 and falls back to the numbered title', () => {
    const doc = {
      captures: [
        promoted('c1', '2026-12-01T10:00:00Z'),
        promoted('c3', '2026-12-03T10:00:00Z', { title: 'Final mix' }),
        promoted('c2', '2026-12-02T10:00:00Z', { auto: true, trigger: 'agent-turn-complete' }),
      ],
      // The buffer repeats c1 and adds a pending one and one that shows nothing.
      activeCaptureBuffer: [promoted('c1', '2026-12-01T10:00:00Z'), { id: 'c4', snapshotId: 'snap-c4', createdAt: '2026-12-04T10:00:00Z', promotionStatus: 'pending-screenshot' }, { id: 'c5' }],
    };
    const entries = captureEntries(doc);
    expect(entries.map((e) => [e.key, e.number, e.title, e.status, e.restorable])).toEqual([
      ['c4', 4, 'Captured state 4', 'Screenshot pending', false],
      ['c3', 3, 'Final mix', '', true],
      ['c2', 2, 'Saved after Tavrel AI changed the project.', '', true],
      ['c1', 1, 'Captured state 1', '', true],
    ]);
  });

  it('orders equal times by id in descending natural order, and names states without a screenshot', () => {
    const at = '2026-12-01T10:00:00Z';
    const entries = captureEntries({
      captures: [
        promoted('cap-2', at),
        promoted('cap-10', at, { screenshotUnavailableReason: 'app closed' }),
        { id: 'cap-3', snapshotCreatedAt: at, previewError: 'bad blob', promotionStatus: 'promoted', snapshotRelation: aligned },
      ],
      activeCaptureBuffer: [],
    });
    expect(entries.map((e) => [e.key, e.status])).toEqual([['cap-10', 'Screenshot unavailable'], ['cap-3', 'Preview unavailable'], ['cap-2', '']]);
  });

  it('keeps the same signature for the same document and changes it for an edit', () => {
    const doc = { updatedAt: 'x', captures: [promoted('c1', 'a')], activeCaptureBuffer: [] };
    expect(documentSignature(structuredClone(doc))).toBe(documentSignature(doc));
    expect(documentSignature({ ...doc, captures: [promoted('c1', 'a', { title: 'Renamed' })] })).not.toBe(documentSignature(doc));
  });
});

describe('showcase rules', () => {
  it('solo mutes the other tracks without touching their own switches', () => {
    const tracks = [{ muted: false, solo: true, volumeDb: 0 }, { muted: false, solo: false, volumeDb: -6 }, { muted: true, solo: false, volumeDb: 6 }];
    expect(tracks.map((_, i) => trackPlayback(tracks, i))).toEqual([
      { muted: false, volume: 1 },
      { muted: true, volume: expect.closeTo(0.501, 3) },
      { muted: true, volume: 1 },
    ]);
    expect(tracks.map((t) => t.muted)).toEqual([false, false, true]);
  });

  it('labels actions, treating a label that only repeats the type as none', () => {
    const file = { id: 'f', path: 'art/poster.png', label: 'Poster' };
    expect(actionText({ type: 'remix', label: 'remix' }, file, undefined, 0)).toEqual({ label: 'Remix Poster', title: 'Remix art/poster.png into a new project' });
    expect(actionText({ type: 'remix', label: 'Make it yours' }, file, undefined, 0).label).toBe('Make it yours');
    expect(actionText({ type: 'download-bundle' }, file, undefined, 3)).toEqual({ label: 'Download 3 files', title: 'Download 3 showcase files' });
  });

  it('sorts files primary first, then final, previews, sources and the rest', () => {
    const files = [{ id: 'a', role: 'source' }, { id: 'b' }, { id: 'c', role: 'thumbnail' }, { id: 'd', role: 'final' }, { id: 'e', role: 'source' }];
    expect(sortedFiles(files, 'b').map((f) => f.id)).toEqual(['b', 'd', 'c', 'a', 'e']);
  });

  it('reads the artifact check', () => {
    expect(verificationText({ ok: false, files: [{ verified: true }, { verified: false, path: 'a.png', error: 'checksum mismatch' }] })).toEqual([
      'Some showcase artifacts need attention.', '1/2 files verified · a.png: checksum mismatch',
    ]);
    expect(verificationText({ ok: true, files: [] })).toEqual(['Showcase artifacts verified.', 'No files verified']);
  });

  it('lists a layered document\'s pages and layers with sizes and positions, numbering the unlabelled', () => {
    // As the store writes them: zero coordinates and false flags left out.
    const view = {
      pages: [{ label: 'Cover', width: 1200, height: 800, fileId: 'cover' }, { index: 1 }],
      layers: [{ id: 'bg', label: 'Backdrop', bounds: { width: 1200, height: 800 } }, { id: 'logo', locked: true, bounds: { x: 40, y: 620, width: 200, height: 120 }, fileId: 'logo' }],
    };
    const entries = layeredEntries(view);
    expect(entries.map((e) => [e.kind, e.label, e.line, e.fileId])).toEqual([
      ['page', 'Cover', '1200 x 800', 'cover'],
      ['page', 'Page 2', 'Size not given', ''],
      ['layer', 'Backdrop', '0, 0 · 1200 x 800', ''],
      ['layer', 'Layer 2', '40, 620 · 200 x 120 · Locked', 'logo'],
    ]);
  });

  const frames: [string, Record<string, unknown>, number, { width: number; height: number }][] = [
    ['the chosen page\'s size', { pages: [{ width: 100, height: 50 }, { width: 300, height: 200 }] }, 1, { width: 300, height: 200 }],
    ['the first sized page for a layer', { pages: [{ label: 'A' }, { width: 300, height: 200 }], layers: [{ label: 'L', bounds: { width: 900, height: 900 } }] }, 2, { width: 300, height: 200 }],
    ['what the layers span without a sized page', { layers: [{ label: 'a', bounds: { x: 10, y: 20, width: 30, height: 40 } }, { label: 'b', bounds: { x: 100, width: 5, height: 5 } }] }, 0, { width: 105, height: 60 }],
    ['at least one unit for empty bounds', { layers: [{ id: 'a', bounds: {} }] }, 0, { width: 1, height: 1 }],
  ];
  it.each(frames)('places the layers in %s', (_name, view, chosen, want) => {
    const entries = layeredEntries(view);
    expect(layeredFrame(entries, entries[chosen])).toEqual(want);
  });

  it('chooses the model viewer field of view, backdrop and size text', () => {
    expect([fieldOfView(120), fieldOfView(60), fieldOfView(undefined)]).toEqual([45, 60, 45]);
    expect([viewerBackground({ preset: 'night-city' }), viewerBackground({ background: 'neutral' }), viewerBackground({ preset: 'studio' }), viewerBackground(undefined)]).toEqual(['#111827', '#f8fafc', '#f8fafc', '#ffffff']);
    expect([sizeText(512), sizeText(2048), sizeText(1536 * 1024)]).toEqual(['512 B', '2 KB', '1.5 MB']);
  });
});
