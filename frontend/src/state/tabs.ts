// The open apps as tabs: which tabs there are and which is current, and what
// choosing, closing, restarting, health news, dropped files, sending a file
// and an app's save requests do.
import { computed, signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { EVENT, subscribe } from '../bridge/events';
import { FileEntry, FileTransfer, type Handle, type SessionHealth } from '../bridge/records/session';
import { Project } from '../bridge/records/project';
import { listOf, text } from '../bridge/records/record';
import { cancelLaunch } from './launch/cancel';
import { launch } from './launch/sequence';
import { launchState } from './launch/state';
import { runBusy } from './busy';
import { askConfirm, withNameChoice } from './dialogs';
import { failureText, showError, showNotice } from './messages';
import { focusCurrentFrame, setCloseTabHandler, setTabs, showTab } from './navigation';
import { healthListeners } from './pageEvents';
import { appState, busy, currentTab, HOME_TAB, selectedCapsuleId, selectedProjectId, view } from './store';
import { loadProjectPages, reloadSelectedProject, selectProject } from './projects';
import { routingNote } from './words';
import {
  capsuleDisplayName, closeWithSaving, findSession, isClosing, listSessionFiles, refreshState, runningSessions,
  savingSessions, sessionAppName, sessionHealth, sessionProjectName, setAfterClose, setLeaveSavingTab, setProjectPagesReload, showSession,
  shownSessionId, stopSessionFromPage, stoppingSessions, tabBeforeSaving,
} from './sessions';
import { afterPrompt, askLastPicture, frameRequests, showLastPicture, type SaveRequest } from './frames';
import { recordSessionEvent } from './trace';

export const LAUNCH_TAB_PREFIX = 'launch:';
export const launchTabKey = (launchId: string) => `${LAUNCH_TAB_PREFIX}${launchId}`;
// The launch shows under its own key or under the plain key "launch".
export const isLaunchKey = (key: string) => key === 'launch' || key.startsWith(LAUNCH_TAB_PREFIX);

export interface AppTab {
  key: string;
  kind: 'session' | 'launch';
  handle?: Handle;
  projectName: string;
  appName: string;
}

// The tab of a launch that runs or failed and whose session is not listed.
export function launchTab(): AppTab | undefined {
  const l = launchState.value;
  if (!l.launchId || !(l.active || l.phase === 'failed')) return undefined;
  if (l.sessionId && runningSessions.value.some((h) => h.sessionId === l.sessionId)) return undefined;
  const app = capsuleDisplayName(l.capsuleId) || l.capsuleId || 'Workspace';
  const project = appState.value?.projects.find((p) => p.id === l.projectId)?.name || app;
  return { key: launchTabKey(l.launchId), kind: 'launch', projectName: project, appName: app };
}

export const appTabs = computed<AppTab[]>(() => {
  const tabs: AppTab[] = runningSessions.value.map((h) => ({
    key: h.sessionId,
    kind: 'session',
    handle: h,
    projectName: sessionProjectName(h),
    appName: sessionAppName(h),
  }));
  const l = launchTab();
  return l ? [...tabs, l] : tabs;
});

// The tab on screen: home while home or settings shows; else the launch
// tab while the user watches it; else the shown session; else the launch
// tab; else home.
export const currentTabKey = computed<string>(() => {
  if (view.value !== 'workspace') return HOME_TAB;
  const l = appTabs.value.find((t) => t.kind === 'launch');
  if (l && isLaunchKey(currentTab.value)) return l.key;
  const shown = shownSessionId.value;
  if (shown && runningSessions.value.some((h) => h.sessionId === shown)) return shown;
  return l?.key ?? HOME_TAB;
});

export const tabOrder = () => [HOME_TAB, ...appTabs.value.map((t) => t.key)];

// Choosing a tab: home, the launch, or an app (unless it is closing), whose
// project and app are selected and whose files are listed.
export function chooseTab(key: string): void {
  if (key === HOME_TAB || isLaunchKey(key)) {
    showTab(key);
    return;
  }
  const h = findSession(key);
  if (!h || isClosing(key)) return;
  showSession(key);
  showTab(key);
  selectedProjectId.value = h.projectId;
  selectedCapsuleId.value = h.capsuleId;
  listSessionFiles(key).catch((e) => console.warn('Tavrel could not list the app\'s files', e));
}

// ---- Closing ----

export async function closeTab(key: string): Promise<void> {
  if (key === HOME_TAB) return;
  const l = launchState.value;
  if (isLaunchKey(key) || (l.active && l.sessionId === key)) {
    cancelLaunch();
    return;
  }
  const h = findSession(key);
  if (!h || savingSessions.value.has(key)) return;
  if (h.savesOnClose) return closeWithSaving(key);
  const name = sessionProjectName(h);
  if (await askConfirm(`Close ${name}?`, 'The app stops. Work not saved in the app may be lost.', 'Close', true))
    await stopSessionFromPage(key, { save: false });
}

// ---- Restarting ----

export async function restartSession(sessionId: string, ask = true): Promise<void> {
  const h = findSession(sessionId);
  if (!h) return;
  const name = sessionProjectName(h);
  if (ask && !h.savesOnClose) {
    const yes = await askConfirm(`Restart ${name}?`, 'The app closes and opens again. Work not saved in the app may be lost.', 'Restart', true);
    if (!yes) return;
  }
  const { outcome, picture } = await askLastPicture(sessionId);
  const url = picture ? showLastPicture(picture) : undefined;
  await launch('', '', h.projectId, { reopen: true, lastPicture: url ? { outcome, picture: url } : { outcome } });
}

// ---- Health ----

export interface AppOffer {
  heading: string;
  line: string;
  button?: string;
  // The button asks before it restarts.
  asks: boolean;
  // Started again without a question.
  automatic: boolean;
}

// What is offered over an app, from its health; nothing for an ended
// session or a healthy app.
export function appOffer(health: SessionHealth, app: string, startedAgain: boolean, startingAgain = false): AppOffer | undefined {
  if (health.sessionPhase === 'ended') return undefined;
  const restartRequest = health.hostActions.includes('restart_request');
  const stopped = { heading: `${app} stopped responding.`, line: `Restart ${app} to keep working.`, button: 'Restart', asks: true, automatic: false };
  switch (health.appState) {
    case 'stopped-answering':
      return restartRequest ? undefined : stopped;
    case 'unreachable':
      return stopped;
    case 'never-started':
      if (startingAgain) return { heading: `${app} didn't start.`, line: `Starting ${app} again…`, asks: false, automatic: true };
      if (restartRequest && startedAgain) return undefined;
      if (!startedAgain) return { heading: `${app} didn't start.`, line: `Starting ${app} again…`, asks: false, automatic: true };
      return { heading: `${app} didn't start.`, line: `Start ${app} again to keep working.`, button: 'Start again', asks: false, automatic: false };
    case 'working':
      return health.softOffer
        ? { heading: `${app} is still working on your request.`, line: `If it doesn't finish, you can restart ${app}.`, button: 'Restart', asks: true, automatic: false }
        : undefined;
    default:
      return undefined;
  }
}

// Projects whose app was already started again once after it did not start.
export const restartedProjects = signal<ReadonlySet<string>>(new Set());
// Sessions being started again automatically.
const startingAgain = new Set<string>();

export function offerFor(sessionId: string): AppOffer | undefined {
  const h = findSession(sessionId);
  const health = sessionHealth.value.get(sessionId);
  if (!h || !health) return undefined;
  return appOffer(health, sessionAppName(h), restartedProjects.value.has(h.projectId), startingAgain.has(sessionId));
}

export function onSessionHealth(health: SessionHealth): void {
  const id = health.sessionId;
  const map = new Map(sessionHealth.value);
  map.set(id, health);
  sessionHealth.value = map;
  const h = findSession(id);
  if (!h || savingSessions.value.has(id)) return;
  if (health.sessionPhase === 'ended') {
    if (stoppingSessions.has(id)) return;
    recordSessionEvent(h, 'shell', 'session-ended',
      `The session ended on its own (${health.endReason || 'no reason given'}); Tavrel closes its tab.`);
    void closeWithSaving(id, health.endReason);
    return;
  }
  const offer = appOffer(health, sessionAppName(h), restartedProjects.value.has(h.projectId));
  if (!offer?.automatic || startingAgain.has(id)) return;
  restartedProjects.value = new Set([...restartedProjects.value, h.projectId]);
  startingAgain.add(id);
  recordSessionEvent(h, 'shell', 'automatic-restart', "The app didn't start; Tavrel starts it again once.");
  void restartSession(id, false).finally(() => startingAgain.delete(id));
}

// ---- Dropped files ----

const base = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

export function droppedPaths(payload: unknown): string[] {
  const list = payload && typeof payload === 'object' ? (payload as { paths?: unknown }).paths : undefined;
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string' && p.trim() !== '') : [];
}

export async function onFilesDropped(payload: unknown): Promise<void> {
  const paths = droppedPaths(payload);
  if (paths.length === 0) return;
  const h = view.value === 'workspace' ? findSession(currentTabKey.value) : undefined;
  if (h) await uploadDropped(h, paths);
  else await createFromDropped(paths);
}

async function uploadDropped(h: Handle, paths: string[]): Promise<void> {
  const where = sessionProjectName(h);
  const uploaded: string[] = [];
  await runBusy('uploading', async () => {
    let failure: unknown;
    for (const path of paths) {
      try {
        const r = await withNameChoice(where, async (choice) =>
          new FileTransfer(await call('UploadSessionFile', h.sessionId, path, '', choice)));
        if (r?.ok) uploaded.push(r.path || base(path));
        else if (r && !r.nameTaken) failure ??= new Error(text(r.message) || `Tavrel could not upload ${base(path)}.`);
      } catch (e) {
        failure ??= e;
      }
    }
    if (failure !== undefined) showError(failure);
  });
  if (uploaded.length === 0) return;
  showNotice(uploaded.length === 1 ? `Uploaded ${uploaded[0]}.` : `Uploaded ${uploaded.length} files.`);
  chooseTab(h.sessionId);
  void loadProjectPages(h.projectId);
}

async function createFromDropped(paths: string[]): Promise<void> {
  const made = await runBusy('creating', async () => new Project(await call('CreateProjectFromPaths', '', paths)));
  if (!made?.id) return;
  await refreshState();
  selectProject(made.id);
  showTab(HOME_TAB);
  const names = (id: string) => capsuleDisplayName(id);
  showNotice(routingNote(made, names, '', paths.length) || (paths.length === 1 ? 'File opened.' : `${paths.length} files opened.`));
}

// ---- Sending a file to another app ----

export interface SendFileState {
  sourceId: string;
  listing: boolean;
  files: FileEntry[];
}
export const sendFile = signal<SendFileState | undefined>(undefined);

export async function openSendFile(sourceId: string): Promise<void> {
  const h = findSession(sourceId);
  if (!h) return;
  sendFile.value = { sourceId, listing: true, files: [] };
  try {
    const files = listOf(FileEntry, await call('ListFiles', sourceId)).filter((f) => !f.isDirectory);
    if (sendFile.value?.sourceId === sourceId) sendFile.value = { sourceId, listing: false, files };
  } catch (e) {
    sendFile.value = undefined;
    showError(`Tavrel could not list ${sessionProjectName(h)}'s files: ${failureText(e)}`);
  }
}

export async function sendFileTo(sourceId: string, path: string, targetId: string): Promise<void> {
  const target = findSession(targetId);
  if (!target) return;
  sendFile.value = undefined;
  const targetName = sessionProjectName(target);
  try {
    const r = await withNameChoice(targetName, async (choice) =>
      new FileTransfer(await call('CopySessionFile', sourceId, path, targetId, '', choice)));
    if (!r || r.nameTaken) return;
    if (!r.ok) throw new Error(text(r.message) || 'the copy did not finish');
    const renamed = r.path !== '' && base(r.path) !== base(path);
    showNotice(renamed ? `Sent ${path} to ${targetName} as ${r.path}.` : `Sent ${path} to ${targetName}.`);
  } catch (e) {
    showError(`Tavrel could not send ${path} to ${targetName}: ${failureText(e)}`);
  }
}

// ---- An app's save requests, one after another ----

let saves: Promise<void> = Promise.resolve();

export function queueSave(sessionId: string, request: SaveRequest): Promise<void> {
  saves = saves.then(() => runSave(sessionId, request)).catch((e) => console.warn('an app\'s save request failed', e));
  return saves;
}

async function runSave(sessionId: string, request: SaveRequest): Promise<void> {
  const h = findSession(sessionId);
  if (!h) return;
  try {
    if (request.kind === 'project') {
      const target = await call<string>('ChooseProjectArchiveTarget', h.projectId);
      if (target) showNotice(`Exported ${request.name || sessionProjectName(h)}.`);
    } else {
      try {
        // A cancelled choice of the target answers an empty transfer.
        const saved = new FileTransfer(await call('SaveSessionFileAs', sessionId, request.path, request.name));
        const target = (typeof saved.targetPath === 'string' && saved.targetPath) || saved.path;
        if (target !== '') showNotice(`Downloaded ${base(target)}.`);
      } catch (e) {
        showError(`Tavrel couldn't save ${base(request.path)}: ${failureText(e)}`);
      }
    }
  } catch (e) {
    showError(e);
  } finally {
    focusCurrentFrame();
  }
}

// ---- Start ----

let started = false;

export function startTabs(): void {
  if (started) return;
  started = true;
  setTabs({ keys: tabOrder, current: () => currentTabKey.value, choose: chooseTab });
  setCloseTabHandler((key) => void closeTab(key));
  setLeaveSavingTab((id) => {
    if (currentTabKey.value !== id) return;
    const order = appTabs.value.map((t) => t.key);
    const next = tabBeforeSaving(order, id, savingSessions.value);
    chooseTab(next || HOME_TAB);
  });
  setProjectPagesReload(reloadSelectedProject);
  setAfterClose(async (projectId) => {
    await refreshState();
    if (selectedProjectId.value === projectId) await loadProjectPages(projectId);
  });
  afterPrompt.reload = (projectId) => {
    void refreshState().then(async () => {
      if (selectedProjectId.value === projectId) await loadProjectPages(projectId);
    });
  };
  frameRequests.restart = (id) => void restartSession(id, true);
  frameRequests.save = (id, r) => void queueSave(id, r);
  healthListeners.add(onSessionHealth);
  subscribe(EVENT.FILE_DROP, (p) => onFilesDropped(p));
}

// Whether a restart may start now.
export const canRestart = (sessionId: string) => {
  const h = findSession(sessionId);
  const l = launchState.value;
  return !!h && !!appState.value?.projects.some((p) => p.id === h.projectId) && !(l.active && l.sessionId === sessionId) &&
    busy.value !== 'starting' && !savingSessions.value.has(sessionId);
};
