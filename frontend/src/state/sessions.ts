// The open apps as the page holds them: the running sessions in the order
// they were opened, the one on screen, and what happens while they close.
// The tabs, the frames and the launch all read and change them through
// these functions.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { Handle, type SessionHealth } from '../bridge/records/session';
import { WarnedStopResult } from '../bridge/records/service';
import { runBusy } from './busy';
import { clearLines, failureText, showError, showNotice } from './messages';
import {
  appState, askState, selectedCapsuleId, selectedProjectId, showState, view, workspaceFiles,
} from './store';
import { FileEntry } from '../bridge/records/session';
import { listOf } from '../bridge/records/record';
import { AppState } from '../bridge/records/service';
import { idleLaunch, launchState } from './launch/state';
import { recordSessionEvent } from './trace';
import { readRuntimeStatus } from './runtimeStatus';

export const runningSessions = signal<Handle[]>([]);
// The app tab on screen, or '' for none.
export const shownSessionId = signal('');
// Sessions closing with saving right now (their tabs show "Saving…").
export const savingSessions = signal<ReadonlySet<string>>(new Set());
// Sessions the page itself asked to stop: their end is not an end on their
// own, and their frames' stream errors are dropped.
export const stoppingSessions = new Set<string>();
// The last health of each session.
export const sessionHealth = signal<ReadonlyMap<string, SessionHealth>>(new Map());
// Sessions whose frame reported a lost connection.
export const lostConnections = signal<ReadonlySet<string>>(new Set());
// Shown after an app closed on its own.
export interface ReopenOffer {
  projectId: string;
  capsuleId: string;
  text: string;
  problem: boolean;
}
export const reopenOffer = signal<ReopenOffer | undefined>(undefined);

const closing = new Map<string, Promise<void>>();

const withItem = (set: ReadonlySet<string>, id: string, on: boolean): ReadonlySet<string> => {
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
};
export const setSaving = (id: string, on: boolean) => (savingSessions.value = withItem(savingSessions.value, id, on));
export const setLost = (id: string, on: boolean) => (lostConnections.value = withItem(lostConnections.value, id, on));

// Names of a session on tabs and in texts.
export function sessionProjectName(h: Pick<Handle, 'projectId' | 'capsuleId'>): string {
  return appState.value?.projects.find((p) => p.id === h.projectId)?.name || h.capsuleId || 'Tavrel workspace';
}
export function capsuleDisplayName(capsuleId: string): string {
  return appState.value?.catalog.capsules.find((c) => c.id === capsuleId)?.displayName || '';
}
export function sessionAppName(h: Pick<Handle, 'capsuleId'>): string {
  return capsuleDisplayName(h.capsuleId) || h.capsuleId || 'Workspace';
}

export const findSession = (id: string) => runningSessions.value.find((h) => h.sessionId === id);

// Adds a session, replacing one with the same id.
export function addRunningSession(handle: Handle): void {
  const list = runningSessions.value;
  const at = list.findIndex((h) => h.sessionId === handle.sessionId);
  runningSessions.value = at < 0 ? [...list, handle] : list.map((h, i) => (i === at ? handle : h));
}

export function removeRunningSession(sessionId: string): void {
  runningSessions.value = runningSessions.value.filter((h) => h.sessionId !== sessionId);
  if (shownSessionId.value === sessionId) shownSessionId.value = '';
  const health = new Map(sessionHealth.value);
  if (health.delete(sessionId)) sessionHealth.value = health;
  if (lostConnections.value.has(sessionId)) setLost(sessionId, false);
}

// The service's list after a state load: sessions the page already holds
// keep their place, new ones follow in the service's order.
export function mergeRunningSessions(listed: Handle[]): void {
  const byId = new Map(listed.map((h) => [h.sessionId, h]));
  const kept = runningSessions.value.filter((h) => byId.has(h.sessionId)).map((h) => byId.get(h.sessionId)!);
  const keptIds = new Set(kept.map((h) => h.sessionId));
  runningSessions.value = [...kept, ...listed.filter((h) => !keptIds.has(h.sessionId))];
  if (shownSessionId.value && !byId.has(shownSessionId.value)) shownSessionId.value = '';
}

export function showSession(sessionId: string): void {
  shownSessionId.value = sessionId;
}

export async function listSessionFiles(sessionId: string): Promise<void> {
  const files = listOf(FileEntry, await call('ListFiles', sessionId));
  if (shownSessionId.value === sessionId || !shownSessionId.value) workspaceFiles.value = files;
}

// Reads the state again without touching the tabs or the busy state.
export async function refreshState(): Promise<void> {
  try {
    const asked = askState();
    showState(asked, new AppState(await call('GetAppState')));
  } catch (e) {
    console.warn('Tavrel could not read its state again', e);
  }
}

// The stop's end on the page: the session's frame goes, and so does a
// launch record that pointed at it.
function forget(sessionId: string): void {
  removeRunningSession(sessionId);
  if (launchState.value.sessionId === sessionId) launchState.value = idleLaunch();
}

export interface PageStopOptions {
  // Close with saving (the app is asked to save first, its tab shows
  // "Saving…" and the outcome is told).
  save: boolean;
  // A plain stop that reopens the app: the project list is read again and
  // nothing else moves.
  reopen?: boolean;
  // Set when the session ended on its own, with its end reason.
  endReason?: string;
}

// The page's stop of an open app: the plain stop, or the close with saving.
export function stopSessionFromPage(sessionId: string, options: PageStopOptions): Promise<void> {
  return options.save ? closeWithSaving(sessionId, options.endReason) : plainStop(sessionId, options.reopen ?? false);
}

async function plainStop(sessionId: string, reopen: boolean): Promise<void> {
  await runBusy('stopping', async () => {
    stoppingSessions.add(sessionId);
    try {
      const h = findSession(sessionId);
      recordSessionEvent(h, 'shell', 'stop-requested', 'Workspace stop requested.');
      await call(reopen ? 'StopSessionToReopen' : 'StopSession', sessionId);
      const wasShown = shownSessionId.value === sessionId;
      forget(sessionId);
      if (reopen) {
        await refreshState();
        return;
      }
      const next = wasShown ? runningSessions.value[0] : findSession(shownSessionId.value);
      if (next) {
        showSession(next.sessionId);
        selectedProjectId.value = next.projectId;
        selectedCapsuleId.value = next.capsuleId;
      }
      if (view.value !== 'settings') view.value = runningSessions.value.length > 0 ? 'workspace' : 'launcher';
      await refreshState();
      await readRuntimeStatus(selectedCapsuleId.value);
      if (next) await listSessionFiles(next.sessionId);
    } finally {
      stoppingSessions.delete(sessionId);
    }
  });
}

// Where the tab bar moves when the current tab's session starts saving:
// the nearest tab on its left that is not saving, else the first such tab,
// else home ('').
export function tabBeforeSaving(order: string[], sessionId: string, saving: ReadonlySet<string>): string {
  const at = order.indexOf(sessionId);
  for (let i = at - 1; i >= 0; i--) if (!saving.has(order[i])) return order[i];
  return order.find((k) => k !== sessionId && !saving.has(k)) ?? '';
}

// Moving away from a tab that starts saving; the tab handling sets it.
let leaveSavingTab: (sessionId: string) => void = () => {};
export function setLeaveSavingTab(f: (sessionId: string) => void): void {
  leaveSavingTab = f;
}

// What the page does after a session saved and closed; the tabs set the
// refresh of the project list and pages.
let afterClose: (projectId: string) => Promise<void> = async () => {
  await refreshState();
};
export function setAfterClose(f: (projectId: string) => Promise<void>): void {
  afterClose = f;
}

// Reads a project's pages again (its files, handoffs and showcase) when it
// is the chosen one; the tabs set it.
let projectPages: (projectId: string) => Promise<void> = async () => {};
export function setProjectPagesReload(f: (projectId: string) => Promise<void>): void {
  projectPages = f;
}
export const reloadProjectPages = (projectId: string) => projectPages(projectId);

export function isClosing(sessionId: string): boolean {
  return closing.has(sessionId);
}

// Waits for a close in progress of the session (nothing when none runs).
export function closeInProgress(sessionId: string): Promise<void> | undefined {
  return closing.get(sessionId);
}

// Closing with saving. A second close of the same session waits for the
// first; closes of different sessions run side by side.
export function closeWithSaving(sessionId: string, endReason?: string): Promise<void> {
  const running = closing.get(sessionId);
  if (running) return running;
  if (savingSessions.value.has(sessionId)) return Promise.resolve();
  const h = findSession(sessionId);
  if (!h) return Promise.resolve();
  const done = (async () => {
    const name = sessionProjectName(h);
    leaveSavingTab(sessionId);
    setSaving(sessionId, true);
    stoppingSessions.add(sessionId);
    try {
      recordSessionEvent(h, 'shell', 'stop-requested', 'Workspace stop requested; the app saves first.');
      const result = new WarnedStopResult(await call('StopSession', sessionId));
      forget(sessionId);
      if (endReason !== undefined && endReason !== 'user_ended') {
        reopenOffer.value = result.keptWork
          ? { projectId: h.projectId, capsuleId: h.capsuleId, text: `${name} closed on its own. Its work is saved.`, problem: false }
          : {
              projectId: h.projectId,
              capsuleId: h.capsuleId,
              text: `${name} closed on its own. Work since it last saved may be lost.`,
              problem: true,
            };
      } else if (result.keptWork) {
        showNotice(`${name} is saved and closed.`);
      } else {
        showError(`${name} is closed, but its app's save did not finish. Work since it last saved may be lost.`);
      }
      await afterClose(h.projectId);
    } catch (e) {
      showError(`${name} could not close: ${failureText(e)}`);
    } finally {
      closing.delete(sessionId);
      setSaving(sessionId, false);
      stoppingSessions.delete(sessionId);
    }
  })();
  closing.set(sessionId, done);
  return done;
}

export function clearReopenOffer(): void {
  reopenOffer.value = undefined;
}

// Lines cleared before a new action of the tabs.
export { clearLines };
