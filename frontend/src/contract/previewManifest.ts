// The preview-surface kit's own manifest: what it is, what it reads and the
// per-app profiles it renders. The page uses the profile table on its own.
export type StateKind =
  | 'audio' | 'video' | 'three-d' | 'game' | 'image' | 'paint' | 'vector' | 'document' | 'sheet' | 'diagram' | 'deck';

export interface ProfileEntry {
  id: string;
  version: number;
  kind: StateKind;
  // A role the profile may offer beyond its plain views.
  extraRole?: string;
}

// App key to its profiles, first one preferred.
export const APP_PROFILES: Readonly<Record<string, readonly ProfileEntry[]>> = Object.freeze({
  ardour: [{ id: 'audio.timeline-mixer', version: 1, kind: 'audio' }],
  flowblade: [{ id: 'video.program-timeline', version: 1, kind: 'video' }],
  blender: [{ id: 'three-d.scene-inspector', version: 1, kind: 'three-d', extraRole: 'interactive-scene' }],
  godot: [{ id: 'game.scene-project', version: 1, kind: 'game' }],
  gimp: [{ id: 'image.composite-layers', version: 1, kind: 'image' }],
  krita: [{ id: 'paint.canvas-layers', version: 1, kind: 'paint' }],
  inkscape: [{ id: 'vector.page-objects', version: 1, kind: 'vector' }],
  'libre-writer': [{ id: 'document.flow-pages', version: 1, kind: 'document' }],
  'libre-calc': [{ id: 'sheet.workbook-regions', version: 1, kind: 'sheet' }],
  'libre-draw': [{ id: 'diagram.pages-geometry', version: 1, kind: 'diagram' }],
  'libre-impress': [{ id: 'deck.slides-layout', version: 1, kind: 'deck' }],
});

export const PROFILES: readonly ProfileEntry[] = Object.freeze(Object.values(APP_PROFILES).flat());

export const profileById = (id: string): ProfileEntry | undefined => PROFILES.find((p) => p.id === id);
export const profileForApp = (appKey: string): ProfileEntry | undefined =>
  Object.prototype.hasOwnProperty.call(APP_PROFILES, appKey) ? APP_PROFILES[appKey][0] : undefined;
// Whether Tavrel draws this app's own project previews.
export const appShowsPreview = (appKey: string) => profileForApp(appKey) !== undefined;

export const KIT_MANIFEST = Object.freeze({
  format: 'assets-tv-web-surfaces',
  artifactFormatVersion: 1,
  sdkVersion: '0.8.0',
  sdkAbiVersion: 1,
  source: { releaseTag: 'v1.38.0', commit: '0000000000000000000000000000000000000000' },
  compatibility: {
    sessionDocumentVersions: [1],
    previewSchemaVersions: [1, 2],
    preparedPreviewVersions: [1, 2],
    sessionUploadVersions: [1, 2, 4],
    profiles: Object.fromEntries(Object.entries(APP_PROFILES).map(([app, list]) => [app, list.map(({ id, version }) => ({ id, version }))])),
  },
  entrypoint: 'dist/index.js',
  nodeEntrypoint: 'dist/node.js',
  surfaces: { 'project-preview': { version: 1, inputContract: 'session-preview-v1', presentations: ['compact', 'overview'] } },
});

export const SURFACE_ID = 'project-preview';
export const SURFACE_VERSION = 1;
export const PROJECT_PREVIEW_PRESENTATION = Object.freeze(['compact', 'overview'] as const);
export type Presentation = (typeof PROJECT_PREVIEW_PRESENTATION)[number];
export const PREVIEW_HOST_ACTIONS = Object.freeze(['open-project'] as const);
export const PREVIEW_PICTURE_ATTRIBUTE = 'data-preview-picture';
export const PREPARED_PROJECT_PREVIEW_RESOLVER_CONCURRENCY = 4;
export const PREPARED_FORMAT = 'assets-tv-prepared-project-preview';

// Representation roles each state kind may carry.
export const KIND_ROLES: Readonly<Record<StateKind, readonly string[]>> = Object.freeze({
  audio: ['audio-proxy', 'loudness-summary'],
  video: ['program-frame', 'clip-frame', 'timeline-proxy'],
  'three-d': ['interactive-scene', 'canonical-render', 'capture-screenshot', 'spatial-structure'],
  game: ['viewport', 'runtime-frame', 'playable-proxy'],
  image: ['composite', 'layer-preview'],
  paint: ['composite', 'layer-preview', 'animation-proxy'],
  vector: ['canonical-page', 'page-render', 'sanitized-vector'],
  document: ['page-render', 'embedded-preview'],
  sheet: ['canonical-sheet', 'chart-render'],
  diagram: ['canonical-page', 'page-render'],
  deck: ['canonical-slide', 'slide-render', 'playable-proxy'],
});
export const SUBJECT_ROLES = new Set(['clip-frame', 'layer-preview', 'page-render', 'embedded-preview', 'chart-render', 'slide-render']);
export const FRAME_ROLES = new Set(['program-frame', 'clip-frame']);

export const ASSET_MEDIA_TYPES = Object.freeze([
  'image/png', 'image/jpeg', 'image/webp', 'image/svg+xml', 'video/mp4', 'video/webm', 'audio/mpeg', 'audio/ogg',
  'audio/wav', 'model/gltf-binary', 'application/json', 'application/vnd.brannoc.session-preview+json',
]);
