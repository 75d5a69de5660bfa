// The page's one download queue: the apps the user chose download one after
// another, each after the runtime is set up for it, with stop, remove and
// download again. The rail, the launch, the storage rows, the welcome and
// the start of the page all use it.
import { computed, effect, signal } from '@preact/signals';
import { call, CallTimeout } from '../bridge/transport';
import { CapsuleStatus } from '../bridge/records/runner';
import { plain, texts } from '../bridge/records/record';
import { askConfirm } from './dialogs';
import { readRuntimeStatus } from './runtimeStatus';
import { showError, showNotice } from './messages';
import { appState, keptApps, runtimeStatus, selectedCapsuleId } from './store';
import { prerequisite, prerequisiteOf } from './prerequisites';
import { remoteSignIn } from './remoteAccess';
import { launchState, stoppedDownloads } from './launch/state';
import { appMeasures, listenToDownloadProgress } from './launch/measures';
import { noteUnreadStatus, pullWithMeasure, readCapsuleStatuses, STATUS_READ_MS, statusFor } from './launch/packages';
import { downloadSize, failedDownloadsLine, setupPausedLine, withStop } from './launch/progress';

export const STOP_GUARD_MS = 600;

export interface RunningDownload {
  capsuleId: string;
  // True while the runtime is set up for it, before its own download.
  setup: boolean;
}

export interface SetupProblem {
  text: string;
  needsPrerequisite: boolean;
}

// The queue as the views read it.
export interface DownloadQueueView {
  queue: string[];
  failures: Record<string, string>;
  running?: RunningDownload;
  problem?: SetupProblem;
  kept: string[];
}

// Capsule ids waiting, in order.
export const downloadQueue = signal<string[]>([]);
// Capsule id to the failure text.
export const downloadFailures = signal<Record<string, string>>({});
export const runningDownload = signal<RunningDownload | undefined>(undefined);
// A runtime setup problem pauses the whole queue until it is handled.
export const setupProblem = signal<SetupProblem | undefined>(undefined);
// Each finished run lets the queue look again.
export const queueRuns = signal(0);
// When each download was asked for: guards Stop, and puts failed apps back
// in the order they were asked for.
const askedAt = new Map<string, number>();

export const queueView = computed<DownloadQueueView>(() => ({
  queue: downloadQueue.value,
  failures: downloadFailures.value,
  running: runningDownload.value,
  problem: setupProblem.value,
  kept: keptApps.value,
}));

// A queued download or a launch's download runs.
export const anyDownloadRuns = computed(() => !!runningDownload.value || appMeasures.value.size > 0);

// The provider package calls use: the provider setting when the runtime
// status lists it (or it is "managed"), else "managed".
export function packageProvider(): string {
  const chosen = String(appState.value?.settings.provider ?? '').trim() || 'managed';
  return chosen === 'managed' || runtimeStatus.value.some((r) => r.provider === chosen) ? chosen : 'managed';
}

const nameOf = (id: string) => {
  const c = appState.value?.catalog.capsules.find((x) => x.id === id);
  return c ? c.name : id;
};

// What a failed call or an unsuccessful result says.
function messageOf(e: unknown, fallback: string): string {
  if (e instanceof Error) return e.message || fallback;
  const p = plain(e);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return text(p.userMessage) || text(p.message) || fallback;
}

async function rereadKept(): Promise<void> {
  try {
    keptApps.value = texts(await call('KeptApps'));
  } catch (e) {
    console.warn('Tavrel could not read which apps are kept', e);
  }
}

// The app's status for the provider in use; every status answered is kept.
async function refreshStatus(capsuleId: string, withinMs?: number): Promise<CapsuleStatus | undefined> {
  const provider = packageProvider();
  return statusFor(await readCapsuleStatuses(capsuleId, provider, withinMs), capsuleId, provider);
}

// The status the views show for one app, read within the views' bound; a
// read that fails or takes too long leaves the app not checked, with why.
async function readShownStatus(capsuleId: string, name: string): Promise<void> {
  await refreshStatus(capsuleId, STATUS_READ_MS).catch((e) => {
    console.warn(`Tavrel could not read ${name}'s package state`, e);
    noteUnreadStatus(capsuleId, packageProvider(), e);
  });
}

// Every catalog app's package state for the provider in use, one after
// another. However the reads go, no app waits longer than one read's bound
// for a status: the apps not read by then show as not checked. A newer
// pass takes over from one still under way.
let passes = 0;
export async function readPackageStates(): Promise<void> {
  const pass = ++passes;
  const capsules = appState.value?.catalog.capsules ?? [];
  const provider = packageProvider();
  const late = setTimeout(() => {
    for (const c of capsules) noteUnreadStatus(c.id, provider, new CallTimeout('GetCapsuleStatus', STATUS_READ_MS));
  }, STATUS_READ_MS);
  try {
    for (const c of capsules) {
      if (pass !== passes) return;
      await readShownStatus(c.id, c.name);
    }
  } finally {
    clearTimeout(late);
  }
}

// Puts apps the user chose at the end of the queue, clearing their
// failures; the welcome saves its choice itself.
export function queueDownloads(ids: string[]): void {
  const failures = { ...downloadFailures.value };
  for (const id of ids) {
    delete failures[id];
    stoppedDownloads.delete(id);
    askedAt.set(id, Date.now());
    if (!downloadQueue.value.includes(id) && runningDownload.value?.capsuleId !== id) downloadQueue.value = [...downloadQueue.value, id];
  }
  downloadFailures.value = failures;
}

// Once the catalog is loaded with the welcome done: the apps chosen earlier
// that are not here yet.
export async function queueWaitingApps(): Promise<void> {
  if (!appState.value?.settings.welcomeDone) return;
  try {
    queueDownloads(texts(await call('WaitingApps')));
  } catch (e) {
    showError(`Tavrel could not read which apps to download: ${e instanceof Error ? e.message : String(e)}`);
  }
}

// "Download", "Update", "Try the update again": the app joins the queue and
// counts as chosen.
export async function requestDownload(capsuleId: string): Promise<void> {
  queueDownloads([capsuleId]);
  try {
    await call('ChooseApp', capsuleId);
  } catch (e) {
    console.warn('Tavrel could not save the chosen apps', e);
    showError("Tavrel couldn't save which apps you chose. Check that this disk has room.");
  }
  await rereadKept();
}

// The queue runs when it holds an app, nothing downloads, no runtime
// problem is shown, no launch is active and the catalog is loaded.
function mayRun(): boolean {
  return (
    downloadQueue.value.length > 0 &&
    !runningDownload.value &&
    !setupProblem.value &&
    !launchState.value.active &&
    (appState.value?.catalog.capsules.length ?? 0) > 0
  );
}

async function runFirst(): Promise<void> {
  const capsuleId = downloadQueue.value[0];
  const provider = packageProvider();
  runningDownload.value = { capsuleId, setup: true };
  try {
    if (remoteSignIn.key()) await remoteSignIn.signIn().catch((e) => console.warn("Tavrel could not renew Tavrel AI's access", e));
    let setup: unknown;
    try {
      setup = await call('SetupRuntime', capsuleId, provider);
    } catch (e) {
      setup = { success: false, userMessage: messageOf(e, '') };
    }
    // Stopped while the runtime got ready: nothing to report.
    if (stoppedDownloads.has(capsuleId)) return;
    if (plain(setup).success !== true) {
      const needs = prerequisiteOf(setup);
      const text = needs?.userMessage || messageOf(setup, 'Local runtime setup could not finish.');
      setupProblem.value = { text, needsPrerequisite: !!needs };
      if (needs) prerequisite.value = needs;
      else if (firstTimeShown(text)) showError(setupPausedLine(text));
      return;
    }
    downloadQueue.value = downloadQueue.value.filter((id) => id !== capsuleId);
    runningDownload.value = { capsuleId, setup: false };
    await download(capsuleId, provider);
  } catch (e) {
    fail(capsuleId, messageOf(e, 'Workspace could not finish downloading.'));
  } finally {
    runningDownload.value = undefined;
    queueRuns.value++;
  }
}

// The paused-downloads line comes once per window for one problem: a reload
// that meets the same problem again shows it on the rows, not the line.
const SHOWN_PROBLEM_KEY = 'tavrel.shownSetupProblem';
function firstTimeShown(text: string): boolean {
  try {
    if (sessionStorage.getItem(SHOWN_PROBLEM_KEY) === text) return false;
    sessionStorage.setItem(SHOWN_PROBLEM_KEY, text);
  } catch {
    // no session storage: show it
  }
  return true;
}

function fail(capsuleId: string, text: string): void {
  if (stoppedDownloads.has(capsuleId)) return;
  downloadFailures.value = { ...downloadFailures.value, [capsuleId]: withStop(text) };
  const all = Object.entries(downloadFailures.value).map(([id, reason]) => ({ name: nameOf(id), reason }));
  showError(failedDownloadsLine(all));
}

async function download(capsuleId: string, provider: string): Promise<void> {
  const before = await refreshStatus(capsuleId);
  if (before?.available || stoppedDownloads.has(capsuleId)) return;
  if (before?.state === 'unavailable') return fail(capsuleId, before.userMessage || 'Workspace is not available for download.');
  const pulled = await pullWithMeasure(capsuleId, provider);
  if (stoppedDownloads.has(capsuleId)) return;
  if (pulled.success !== true) return fail(capsuleId, messageOf(pulled, 'Workspace could not finish downloading.'));
  const after = await refreshStatus(capsuleId).catch(() => undefined);
  const size = Number(plain(after?.diagnostics).sizeBytes);
  showNotice(size > 0 ? `${nameOf(capsuleId)} is downloaded (${downloadSize(size)}).` : `${nameOf(capsuleId)} is downloaded.`);
}

// Stop: ignored within 600 ms of asking for the download. The app is
// marked at once, so a download that ends after it reports nothing.
export async function stopDownload(capsuleId: string): Promise<void> {
  if (Date.now() - (askedAt.get(capsuleId) ?? 0) < STOP_GUARD_MS) return;
  stoppedDownloads.add(capsuleId);
  const m = appMeasures.value.get(capsuleId);
  if (m) m.stopping = true;
  downloadQueue.value = downloadQueue.value.filter((id) => id !== capsuleId);
  const running = runningDownload.value;
  try {
    if (running?.capsuleId === capsuleId && running.setup && downloadQueue.value.length === 0) await call('StopRuntimeSetup', capsuleId);
    await call('StopDownload', capsuleId);
  } catch (e) {
    showError(e);
  }
  await rereadKept();
}

export async function removeDownload(capsuleId: string, { ask = true } = {}): Promise<boolean> {
  const app = nameOf(capsuleId);
  if (
    ask &&
    !(await askConfirm(
      `Remove the ${app} download?`,
      'It is removed from this computer, and downloads again when you next open or download the app. Projects are not touched.',
      'Remove',
      true,
    ))
  ) {
    return false;
  }
  try {
    const result = plain(await call('RemoveCapsule', capsuleId, packageProvider()));
    if (result.success !== true) {
      showError(messageOf(result, 'Workspace download could not be removed.'));
      return false;
    }
  } catch (e) {
    showError(messageOf(e, 'Workspace download could not be removed.'));
    return false;
  }
  await refreshStatus(capsuleId).catch((e) => console.warn('Tavrel could not refresh the app status', e));
  await rereadKept();
  showNotice(`${app} download removed.`);
  return true;
}

// Removes the app's download and downloads it again; `size` is the one the
// question names, by default the catalog's download size.
export async function downloadAgain(capsuleId: string, size?: string): Promise<void> {
  const c = appState.value?.catalog.capsules.find((x) => x.id === capsuleId) as { downloadSizeBytes?: number } | undefined;
  const about = size ?? (c?.downloadSizeBytes ? downloadSize(c.downloadSizeBytes) : '');
  const yes = await askConfirm(
    `Download ${nameOf(capsuleId)} again?`,
    `Its download doesn't match the version Tavrel expects, so Tavrel removes it and downloads it again${about ? ` (about ${about})` : ''}. Projects are not touched.`,
    'Download again',
  );
  if (!yes) return;
  if (await removeDownload(capsuleId, { ask: false })) await requestDownload(capsuleId);
}

// The user handled the runtime problem: the queue looks again.
export function resumeDownloads(): void {
  setupProblem.value = undefined;
  prerequisite.value = undefined;
}

let started = false;
export function startDownloads(): void {
  if (started) return;
  started = true;
  listenToDownloadProgress();
  // Every app's package state once per catalog or provider, and the chosen
  // app's (with the runtime's for it) whenever the choice changes.
  let catalogKey = '';
  effect(() => {
    const ids = (appState.value?.catalog.capsules ?? []).map((c) => c.id);
    const key = `${packageProvider()}|${ids.join(',')}`;
    if (ids.length === 0 || key === catalogKey) return;
    catalogKey = key;
    // Outside the effect, so that what the reads touch is not tracked.
    queueMicrotask(() => void readPackageStates());
  });
  let seenChoice = '';
  effect(() => {
    const id = selectedCapsuleId.value;
    if (!id || id === seenChoice || !appState.value) return;
    seenChoice = id;
    queueMicrotask(() => {
      void readRuntimeStatus(id);
      void readShownStatus(id, nameOf(id));
    });
  });
  // The queue looks again after each run and whenever its inputs change.
  effect(() => {
    void queueRuns.value;
    if (!mayRun()) return;
    queueMicrotask(() => {
      if (mayRun()) void runFirst();
    });
  });
  // Back online: the failed apps (the one asked for first) and a paused
  // queue try again.
  window.addEventListener('online', () => {
    const failed = Object.keys(downloadFailures.value);
    const problem = setupProblem.value;
    if (failed.length === 0 && (!problem || problem.needsPrerequisite)) return;
    if (problem && !problem.needsPrerequisite) setupProblem.value = undefined;
    const order = [...failed].sort((a, b) => (askedAt.get(a) ?? 0) - (askedAt.get(b) ?? 0));
    downloadFailures.value = {};
    downloadQueue.value = [...downloadQueue.value, ...order.filter((id) => !downloadQueue.value.includes(id))];
  });
}
