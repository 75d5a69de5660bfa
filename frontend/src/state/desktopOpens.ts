// Files opened from the desktop (Tavrel's command line, or a later launch
// handing its files to this one): Tavrel queues them, the page takes them
// once it is idle with a catalog and opens each in its app.
import { effect, signal } from '@preact/signals';
import { EVENT, subscribe } from '../bridge/events';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import type { Capsule } from '../bridge/records/catalog';
import { STARTING_FILE_EXTENSIONS } from '../contract/hostMessages';
import { APP_PROFILES } from '../contract/previewManifest';
import { showError } from './messages';
import { appState, busy, selectedProjectId } from './store';
import { refreshState } from './sessions';
import { launch, type LaunchOptions } from './launch/sequence';

// Opens wait from the page's load on: files of the first command line are
// queued before the page asks.
export const desktopOpensWaiting = signal(true);
// Set while taken opens are launched one after another; a take that comes
// meanwhile waits for them.
const taking = signal(false);

// Apps whose files the page places as starting files, in the order they
// claim an extension.
const PLACING_ORDER = ['gimp', 'krita', 'ardour', 'flowblade', 'blender', 'inkscape', 'godot'];

// Lower-case extension (".kra") to the capsule that opens such files.
export function desktopPlacingApps(capsules: readonly Capsule[]): Record<string, string> {
  const map: Record<string, string> = {};
  for (const appId of PLACING_ORDER) {
    const capsule = capsules.find((c) => c.appId === appId && c.takesStartingFiles);
    const profile = APP_PROFILES[appId]?.[0];
    if (!capsule || !profile) continue;
    for (const ext of STARTING_FILE_EXTENSIONS[profile.id] ?? []) {
      const key = ext.toLowerCase();
      if (!(key in map)) map[key] = capsule.id;
    }
  }
  return map;
}

// Whether a path's file name ends with the listed extension (a dotted one,
// and not the whole name).
export function hasExtension(path: string, ext: string): boolean {
  if (!path || path.endsWith('/') || !ext.startsWith('.')) return false;
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  return name.length > ext.length && name.endsWith(ext.toLowerCase());
}

// The launch options for a document of the project: the app opens it
// itself, or takes it as its starting file, or neither.
export function documentOptions(document: string, capsule: Capsule | undefined): LaunchOptions {
  if (!capsule) return {};
  if (capsule.opensRequestedDocument && capsule.fileTypes.some((t) => hasExtension(document, t))) return { requestedDocument: document };
  const profile = APP_PROFILES[capsule.appId]?.[0];
  const starting = profile ? STARTING_FILE_EXTENSIONS[profile.id] ?? [] : [];
  if (capsule.takesStartingFiles && starting.some((t) => hasExtension(document, t))) return { startingFiles: [document] };
  return {};
}

interface OpenResult {
  name: string;
  open?: { projectId: string; capsuleId: string; document: string };
  error: string;
  unsupported: boolean;
}

function readResult(v: unknown): OpenResult {
  const r = plain(v);
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  const o = plain(r.open);
  const project = plain(o.project);
  return {
    name: text(r.name),
    open: text(project.id) ? { projectId: text(project.id), capsuleId: text(project.capsuleId), document: text(o.document) } : undefined,
    error: text(r.error),
    unsupported: r.unsupported === true,
  };
}

// Takes the waiting opens once and opens each, one launch after another.
export async function takeDesktopOpens(): Promise<void> {
  desktopOpensWaiting.value = false;
  taking.value = true;
  try {
    await openTaken();
  } finally {
    taking.value = false;
  }
}

async function openTaken(): Promise<void> {
  const capsules = appState.value?.catalog.capsules ?? [];
  let answer: unknown;
  try {
    answer = await call('TakeDesktopOpens', desktopPlacingApps(capsules));
  } catch (e) {
    showError(e);
    return;
  }
  for (const result of (Array.isArray(answer) ? answer : []).map(readResult)) {
    if (!result.open) {
      showError(
        result.unsupported
          ? `Tavrel has no app that opens ${result.name} on its own.`
          : `${result.name} could not be opened in Tavrel: ${result.error || 'unknown error'}`,
      );
      continue;
    }
    await refreshState();
    selectedProjectId.value = result.open.projectId;
    const capsule = (appState.value?.catalog.capsules ?? []).find((c) => c.id === result.open!.capsuleId);
    await launch('', '', result.open.projectId, documentOptions(result.open.document, capsule));
  }
}

let started = false;
export function startDesktopOpens(): void {
  if (started) return;
  started = true;
  subscribe(EVENT.DESKTOP_OPEN, () => (desktopOpensWaiting.value = true));
  effect(() => {
    if (!desktopOpensWaiting.value || taking.value || busy.value !== 'idle' || (appState.value?.catalog.capsules.length ?? 0) === 0) return;
    void takeDesktopOpens();
  });
}
