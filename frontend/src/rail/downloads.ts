// The page's download queue: the apps the user chose download one after
// another, each after the runtime is set up for it, with stop, remove and
// download again.
import { computed, effect, signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { CapsuleStatus } from '../bridge/records/runner';
import { plain, texts } from '../bridge/records/record';
import { askConfirm } from '../shell/dialogs';
import { showError, showNotice } from '../shell/messages';
import { appState, errorLine, keptApps, runtimeStatus } from '../shell/store';
import { prerequisite, prerequisiteOf } from '../settings/prerequisites';
import { remoteSignIn } from '../remote/remoteAccess';
import { launchState, stoppedDownloads } from '../launch/launchState';
import { appMeasures } from '../launch/measures';
import { pullWithMeasure, readCapsuleStatuses } from '../launch/packages';
import { downloadSize, failedDownloadsLine, setupPausedLine, withStop } from '../launch/progress';
import { shownName } from './catalogView';
import type { QueueView } from './railWords';

export const STOP_GUARD_MS = 600;

export const queue = signal<string[]>([]);
export const failures = signal<Record<string, string>>({});
export const running = signal<{ capsuleId: string; setup: boolean } | undefined>(undefined);
export const problem = signal<{ text: string; needsPrerequisite: boolean } | undefined>(undefined);
// Each finished run lets the queue look again.
export const runs = signal(0);
const askedAt = new Map<string, number>();
// In the order the user asked, for putting failed apps back.
const askOrder: string[] = [];

export const queueView = computed<QueueView>(() => ({
  queue: queue.value,
  failures: failures.value,
  running: running.value,
  problem: problem.value,
  kept: keptApps.value,
}));

export const anyDownloadRuns = computed(() => !!running.value || appMeasures.value.size > 0);

// The provider package calls use: the provider setting when the runtime
// status lists it (or it is "managed"), else "managed".
export function packageProvider(): string {
  const p = appState.value?.settings.provider || 'managed';
  return p === 'managed' || runtimeStatus.value.some((r) => r.provider === p) ? p : 'managed';
}

const nameOf = (id: string) => {
  const c = appState.value?.catalog.capsules.find((x) => x.id === id);
  return c ? shownName(c.displayName || c.name) : id;
};

async function rereadKept(): Promise<void> {
  try {
    keptApps.value = texts(await call('KeptApps'));
  } catch (e) {
    console.warn('Tavrel could not read which apps are kept', e);
  }
}

async function refreshStatus(capsuleId: string): Promise<CapsuleStatus | undefined> {
  const provider = packageProvider();
  const list = await readCapsuleStatuses(capsuleId, provider);
  return list.find((s) => s.capsuleId === capsuleId && s.provider === provider) ?? list.find((s) => s.capsuleId === capsuleId);
}

function showFailures(): void {
  const all = Object.entries(failures.value).map(([id, reason]) => ({ name: nameOf(id), reason }));
  if (all.length > 0) errorLine.value = failedDownloadsLine(all);
}

// "Download", "Update", "Try the update again" and the welcome's choice.
export async function requestDownload(capsuleId: string): Promise<void> {
  const { [capsuleId]: _, ...rest } = failures.value;
  failures.value = rest;
  stoppedDownloads.delete(capsuleId);
  askedAt.set(capsuleId, Date.now());
  if (!askOrder.includes(capsuleId)) askOrder.push(capsuleId);
  if (!queue.value.includes(capsuleId) && running.value?.capsuleId !== capsuleId) queue.value = [...queue.value, capsuleId];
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
    queue.value.length > 0 &&
    !running.value &&
    !problem.value &&
    !launchState.value.active &&
    (appState.value?.catalog.capsules.length ?? 0) > 0
  );
}

async function runFirst(): Promise<void> {
  const capsuleId = queue.value[0];
  const provider = packageProvider();
  running.value = { capsuleId, setup: true };
  try {
    if (remoteSignIn.key()) await remoteSignIn.signIn().catch((e) => console.warn("Tavrel could not renew Tavrel AI's access", e));
    const setup = plain(await call('SetupRuntime', capsuleId, provider));
    if (stoppedDownloads.has(capsuleId)) return;
    if (setup.success !== true) {
      const text = (typeof setup.userMessage === 'string' && setup.userMessage) || (typeof setup.message === 'string' && setup.message) || 'Tavrel could not get ready.';
      const needs = prerequisiteOf(setup);
      problem.value = { text, needsPrerequisite: !!needs };
      if (needs) prerequisite.value = needs;
      else showError(setupPausedLine(text));
      return;
    }
    queue.value = queue.value.filter((id) => id !== capsuleId);
    running.value = { capsuleId, setup: false };
    await download(capsuleId);
  } catch (e) {
    fail(capsuleId, e instanceof Error ? e.message : String(e));
  } finally {
    running.value = undefined;
    runs.value++;
  }
}

function fail(capsuleId: string, text: string): void {
  if (stoppedDownloads.has(capsuleId)) return;
  failures.value = { ...failures.value, [capsuleId]: withStop(text) };
  showFailures();
}

async function download(capsuleId: string): Promise<void> {
  const provider = packageProvider();
  const before = await refreshStatus(capsuleId);
  if (before?.available || stoppedDownloads.has(capsuleId)) return;
  if (before?.state === 'unavailable') return fail(capsuleId, before.userMessage || 'Workspace is not available for download.');
  const pulled = await pullWithMeasure(capsuleId, provider);
  if (stoppedDownloads.has(capsuleId)) return;
  if (pulled.success !== true) {
    return fail(
      capsuleId,
      (typeof pulled.userMessage === 'string' && pulled.userMessage) || (typeof pulled.message === 'string' && pulled.message) || 'Workspace could not finish downloading.',
    );
  }
  const after = await refreshStatus(capsuleId).catch(() => undefined);
  const size = Number(plain(after?.diagnostics).sizeBytes);
  showNotice(size > 0 ? `${nameOf(capsuleId)} is downloaded (${downloadSize(size)}).` : `${nameOf(capsuleId)} is downloaded.`);
}

// Stop: ignored within 600 ms of asking for the download.
export async function stopDownload(capsuleId: string): Promise<void> {
  const asked = askedAt.get(capsuleId) ?? 0;
  if (Date.now() - asked < STOP_GUARD_MS) return;
  stoppedDownloads.add(capsuleId);
  const m = appMeasures.value.get(capsuleId);
  if (m) m.stopping = true;
  queue.value = queue.value.filter((id) => id !== capsuleId);
  try {
    if (running.value?.capsuleId === capsuleId && running.value.setup && queue.value.length === 0) await call('StopRuntimeSetup', capsuleId);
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
    if (result.success === false) {
      showError((typeof result.userMessage === 'string' && result.userMessage) || 'Workspace download could not be removed.');
      return false;
    }
  } catch (e) {
    showError(e instanceof Error && e.message ? e.message : 'Workspace download could not be removed.');
    return false;
  }
  await refreshStatus(capsuleId).catch((e) => console.warn('Tavrel could not refresh the app status', e));
  await rereadKept();
  showNotice(`${app} download removed.`);
  return true;
}

export async function downloadAgain(capsuleId: string): Promise<void> {
  const c = appState.value?.catalog.capsules.find((x) => x.id === capsuleId) as { downloadSizeBytes?: number } | undefined;
  const size = c?.downloadSizeBytes ? downloadSize(c.downloadSizeBytes) : '';
  const yes = await askConfirm(
    `Download ${nameOf(capsuleId)} again?`,
    `Its download doesn't match the version Tavrel expects, so Tavrel removes it and downloads it again${size ? ` (about ${size})` : ''}. Projects are not touched.`,
    'Download again',
  );
  if (!yes) return;
  if (await removeDownload(capsuleId, { ask: false })) await requestDownload(capsuleId);
}

// The user handled the runtime problem: the queue looks again.
export function tryQueueAgain(): void {
  problem.value = undefined;
  prerequisite.value = undefined;
}

// Every app's status for the package provider, one after another, once
// for each catalog the page loads.
async function readAllStatuses(ids: string[]): Promise<void> {
  for (const id of ids) {
    await refreshStatus(id).catch((e) => console.warn(`Tavrel could not read the status of ${id}`, e));
  }
}

let started = false;
export function startDownloads(): void {
  if (started) return;
  started = true;
  let catalogKey = '';
  effect(() => {
    const ids = (appState.value?.catalog.capsules ?? []).map((c) => c.id);
    const key = `${packageProvider()}|${ids.join(',')}`;
    if (ids.length === 0 || key === catalogKey) return;
    catalogKey = key;
    void readAllStatuses(ids);
  });
  effect(() => {
    void runs.value;
    if (!mayRun()) return;
    queueMicrotask(() => {
      if (mayRun()) void runFirst();
    });
  });
  window.addEventListener('online', () => {
    const failed = Object.keys(failures.value);
    if (failed.length === 0 && (!problem.value || problem.value.needsPrerequisite)) return;
    if (problem.value && !problem.value.needsPrerequisite) problem.value = undefined;
    const order = [...askOrder.filter((id) => failed.includes(id)), ...failed.filter((id) => !askOrder.includes(id))];
    failures.value = {};
    queue.value = [...queue.value, ...order.filter((id) => !queue.value.includes(id))];
  });
}
