// The window's state, in signals the views read.
import { computed, signal } from '@preact/signals';
import { AppState } from '../bridge/records/service';
import type { CapsuleStatus, RuntimeStatus } from '../bridge/records/runner';
import type { FileEntry } from '../bridge/records/session';
import { resolveAppearance, capsuleTheme } from './appearance';
import { shownCatalog } from './catalogRules';

export const BUSY_STATES = [
  'loading', 'idle', 'creating', 'importing', 'uploading', 'downloading', 'exporting', 'snapshotting',
  'restoring', 'renaming-project', 'saving-capture', 'deleting-capture', 'listing-files', 'stopping',
  'starting', 'setting-up', 'enabling-prerequisite', 'declining-prerequisite', 'restarting-for-prerequisite',
  'removing-package', 'saving-settings', 'refreshing-catalog',
] as const;
export type Busy = (typeof BUSY_STATES)[number];

export type View = 'launcher' | 'workspace' | 'settings';

export const HOME_TAB = 'tavrel';

export const busy = signal<Busy>('loading');
export const isIdle = computed(() => busy.value === 'idle');
export const view = signal<View>('launcher');
// The view settings was opened from, for its back action.
export const viewBeforeSettings = signal<View>('launcher');
export const errorLine = signal('');
export const noticeLine = signal('');

export const appState = signal<AppState | undefined>(undefined);
export const keptApps = signal<string[]>([]);
export const runtimeStatus = signal<RuntimeStatus[]>([]);
export const capsuleStatus = signal<CapsuleStatus[]>([]);

// State reads are shown in the order they were asked: an answer that comes
// back after a newer one was shown is dropped, so a project just made never
// vanishes again behind an older read.
let stateAsked = 0;
let stateShown = 0;
export function askState(): number {
  return ++stateAsked;
}
// The catalog is taken in through the page's display rules.
export function showState(asked: number, state: AppState): boolean {
  if (asked < stateShown) return false;
  stateShown = asked;
  // The state's runtime statuses are those of its catalog's first app.
  const statusApp = state.catalog.capsules[0]?.id || 'document-tavrel';
  state.catalog = shownCatalog(state.catalog);
  appState.value = state;
  if (!runtimeStatusApp || runtimeStatusApp === statusApp) setRuntimeStatus(statusApp, state.runtimeStatus);
  mergeCapsuleStatuses(state.capsuleStatus);
  return true;
}

// Takes in the statuses a read answered: each replaces the one held for
// its provider and app, and the statuses of apps the read did not cover
// stay (a state read covers only its catalog's first app).
export function mergeCapsuleStatuses(list: CapsuleStatus[]): void {
  const key = (s: CapsuleStatus) => `${s.provider}\u0000${s.capsuleId}`;
  const fresh = new Set(list.map(key));
  capsuleStatus.value = [...capsuleStatus.value.filter((s) => !fresh.has(key(s))), ...list];
}

// The app whose runtime statuses the page holds: a read for the chosen app
// is not replaced by a later state read for another one.
let runtimeStatusApp = '';
export function setRuntimeStatus(capsuleId: string, list: RuntimeStatus[]): void {
  runtimeStatusApp = capsuleId;
  runtimeStatus.value = list;
}
export const agentConnection = signal<unknown>(undefined);
export const workspaceFiles = signal<FileEntry[]>([]);
export const appVersion = signal('');

// The tab on screen: HOME_TAB or a session id.
export const currentTab = signal<string>(HOME_TAB);
export const selectedProjectId = signal('');
export const selectedCapsuleId = signal('');

export const prefersDark = signal(false);
export const appearance = computed(() => resolveAppearance(appState.value?.settings.appearance ?? '', prefersDark.value));
export const theme = computed(() => capsuleTheme(appearance.value));

// Counted open menus and dialogs, for the focus and stray-key rules.
export const openOverlays = signal(0);
