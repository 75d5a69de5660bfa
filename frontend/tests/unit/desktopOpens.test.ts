import { describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge/transport', () => ({ call: vi.fn(async () => ({})) }));

import { Capsule } from '../../src/bridge/records/catalog';
import { desktopPlacingApps, documentOptions, hasExtension } from '../../src/state/desktopOpens';

const capsule = (fields: Record<string, unknown>) => new Capsule(fields);

describe('the placing apps map', () => {
  it('maps each starting-file extension to the first placing capsule of the earliest app', () => {
    const map = desktopPlacingApps([
      capsule({ id: 'krita-1', appId: 'krita', takesStartingFiles: true }),
      capsule({ id: 'gimp-old', appId: 'gimp' }), // takes no starting files
      capsule({ id: 'gimp-2', appId: 'gimp', takesStartingFiles: true }),
      capsule({ id: 'gimp-3', appId: 'gimp', takesStartingFiles: true }),
      capsule({ id: 'inkscape-1', appId: 'inkscape', takesStartingFiles: true }),
      capsule({ id: 'writer', appId: 'libre-writer', takesStartingFiles: true }),
    ]);
    expect(map['.png']).toBe('gimp-2'); // gimp claims before krita and inkscape
    expect(map['.svgz']).toBe('gimp-2');
    expect(Object.values(map)).not.toContain('krita-1'); // every raster extension is gimp's already
    expect(Object.values(map)).not.toContain('writer');
    expect(Object.keys(map).every((k) => k === k.toLowerCase() && k.startsWith('.'))).toBe(true);
    expect(desktopPlacingApps([])).toEqual({});
  });
});

describe('a desktop document\'s launch options', () => {
  it.each([
    ['Poster.png', '.png', true],
    ['art/POSTER.PNG', '.png', true],
    ['.png', '.png', false], // the whole name
    ['Poster.png/', '.png', false],
    ['', '.png', false],
    ['Posterpng', 'png', false], // a listed extension without its dot
  ])('%s with %s matches: %s', (path, ext, matches) => {
    expect(hasExtension(path, ext)).toBe(matches);
  });

  const writer = capsule({ id: 'writer', appId: 'libre-writer', fileTypes: ['.odt'], opensRequestedDocument: true });
  const gimp = capsule({ id: 'gimp', appId: 'gimp', fileTypes: ['.xcf'], takesStartingFiles: true });
  it.each([
    ['a document the app opens itself', writer, 'Letter.odt', { requestedDocument: 'Letter.odt' }],
    ['a file the app does not list', writer, 'Letter.png', {}],
    ['a starting file', gimp, 'shots/Photo.JPG', { startingFiles: ['shots/Photo.JPG'] }],
    ['the app\'s own file it does not open itself', gimp, 'Art.xcf', {}],
    ['an unknown app', undefined, 'Letter.odt', {}],
  ])('%s', (_, c, document, options) => {
    expect(documentOptions(document, c)).toEqual(options);
  });
});
