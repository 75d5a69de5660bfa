import { describe, expect, it } from 'vitest';
import { checkSessionPreview } from '../../src/contract/sessionPreview';

const hex = (c: string) => c.repeat(64);

// A small captured state of an image project: one layer, one rendered asset.
function example(): any {
  return {
    schema: 'brannoc-app-stream-session-preview',
    schemaVersion: 1,
    source: {
      appKey: 'gimp',
      sessionId: 'session-1',
      captureId: 'capture-1',
      snapshotId: 'snapshot-1',
      stateFingerprint: `sha256:${hex('a')}`,
    },
    producer: {
      imageDigest: `sha256:${hex('b')}`,
      adapterVersion: '1.4.0',
      generatedAt: '2026-12-31T12:00:00Z',
      phase: 'capture',
      appVersion: '2.10.38',
    },
    project: { title: 'Poster', primaryFilePath: 'working/poster.xcf' },
    projection: { profile: 'image.composite-layers', profileVersion: 1, canonicalEntities: {} },
    assets: {
      'composite.png': {
        blob: `.session-objects/${hex('c')}`,
        sha256: hex('c'),
        sizeBytes: 2048,
        mediaType: 'image/png',
        width: 640,
        height: 480,
      },
    },
    state: {
      kind: 'image',
      width: 640,
      height: 480,
      colorSpace: 'sRGB',
      layers: {
        status: 'complete',
        items: [
          {
            id: 'layer-1',
            name: 'Background',
            type: 'raster',
            visible: true,
            opacity: 1,
            colorTag: '#336699',
            bounds: { x: 0, y: 0, width: 640, height: 480 },
          },
        ],
      },
      representations: { status: 'complete', items: [{ role: 'composite', assetId: 'composite.png' }] },
    },
    warnings: { status: 'complete', items: [] },
  };
}

describe('session preview schema', () => {
  it('accepts a complete document of either version', () => {
    expect(checkSessionPreview(example())).toEqual({ ok: true, problems: [] });
    const v2 = example();
    v2.schemaVersion = 2;
    delete v2.source.appKey;
    expect(checkSessionPreview(v2).ok).toBe(true);
  });

  const broken: [string, (d: any) => void][] = [
    ['an unavailable collection with an item', (d) => Object.assign(d.state.layers, { status: 'unavailable', reason: 'app closed' })],
    ['a partial collection without totalCount', (d) => (d.state.layers.status = 'partial')],
    ['a colour of five hex digits', (d) => (d.state.layers.items[0].colorTag = '#12345')],
    ['a colour of seven hex digits', (d) => (d.state.layers.items[0].colorTag = '#1234567')],
    ['an asset past 25 MiB', (d) => (d.assets['composite.png'].sizeBytes = 26_214_401)],
    ['three canonical entities', (d) => (d.projection.canonicalEntities = { page: { entityId: 'a' }, sheet: { entityId: 'b' }, slide: { entityId: 'c' } })],
    ['a member the record does not list', (d) => (d.state.layers.items[0].shadow = true)],
    ['a version-2 document with an app key', (d) => (d.schemaVersion = 2)],
    ['a primary file path that climbs out', (d) => (d.project.primaryFilePath = 'working/../secret')],
    ['an asset key with a slash', (d) => (d.assets['a/b'] = d.assets['composite.png'])],
    ['a state of two kinds', (d) => (d.state.kind = 'paint-and-image')],
    ['an unknown version', (d) => (d.schemaVersion = 3)],
    ['a generation time that is no date', (d) => (d.producer.generatedAt = 'yesterday')],
  ];
  it.each(broken)('refuses %s', (_, breakIt) => {
    const d = example();
    breakIt(d);
    const check = checkSessionPreview(d);
    expect(check.ok).toBe(false);
    expect(check.problems.length).toBeGreaterThan(0);
  });

  it('checks sheet cell addresses by their row number', () => {
    const sheet = (address: string) => {
      const d = example();
      d.projection.profile = 'sheet.workbook-regions';
      d.state = {
        kind: 'sheet',
        sheets: { status: 'complete', items: [{ id: 's1', name: 'Budget', visible: true }] },
        regions: {
          status: 'complete',
          items: [{ id: 'r1', sheetId: 's1', range: 'A1:B2', cells: { status: 'complete', items: [{ address, display: '4', valueType: 'number', rawValue: 4 }] } }],
        },
        representations: { status: 'unavailable', reason: 'no pictures', items: [] },
      };
      return checkSessionPreview(d).ok;
    };
    expect(sheet('AB12')).toBe(true);
    expect(sheet('A1')).toBe(true);
    expect(sheet('A01')).toBe(false);
    expect(sheet('a1')).toBe(false);
  });
});
