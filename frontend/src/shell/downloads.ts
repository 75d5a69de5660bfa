// The page's download queue: the apps the user asked for are downloaded one
// after another, the runtime set up first; stop, remove and download again.
// The storage panel, the welcome and the rail all use this one queue.
import { computed, effect, signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { EVENT, subscribe } from '../bridge/events';
import { CapsuleStatus } from '../bridge/records/runner';
import type { Capsule } from '../bridge/records/catalog';
import { plain, texts } from '../bridge/records/record';
import { askConfirm } from './dialogs';
import { formatSize } from './format';
import { showError, showNotice } from './messages';
import { appState, capsuleStatus, keptApps, runtimeStatus, selectedCapsuleId } from './store';
import { launchState } from '../launch/launchState';
import { remoteSignIn } from '../remote/remoteAccess';
import { prerequisite, prerequisiteOf } from '../settings/prerequisites';

export const STOP_GUARD_MS = 600;

export interface RunningDownload {
  capsuleId: string;
  setup: boolean;
  done: number;
  total: number;
}

export const downloadQueue = signal<string[]>([]);
export const downloadFailures = signal<Record<string, string>>({});
export const runningDownload = signal<RunningDownload | undefined>(undefined);
// A runtime setup problem pauses the whole queue until it is handled.
export const setupProblem = signal<{ text: string; prerequisite: boolean } | undefined>(undefined);
const stopped = new Set<string>();
const askedAt = new Map<string, number>();

export const downloading = computed(() => runningDownload.value !== undefined);

// The provider package calls use: the settings' when the runtime status
// lists it, else the managed runtime.
export function packageProvider(): string {
  const chosen = String(appState.value?.settings.provider ?? '').trim();
  if (chosen === 'managed') return chosen;
  return chosen && runtimeStatus.value.some((r) => r.provider === chosen) ? chosen : 'managed';
}

// A failure text ends with a full stop.
export const sentence = (text: string) => (/[.!?…]$/.test(text) ? text : `${text}.`);

const nameOf = (id: string) => appState.value?.catalog.capsules.find((c) => c.id === id)?.name ?? id;

// What a failed call or an unsuccessful result says.
const messageOf = (e: unknown, fallback: string) => {
  if (e instanceof Error) return e.message || fallback;
  const p = plain(e);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return text(p.userMessage) || text(p.message) || fallback;
};

// A result that did not succeed is a failure with its message.
async function succeeded(op: string, fallback: string, ...args: unknown[]): Promise<unknown> {
  const result = await call(op, ...args);
  if (plain(result).success !== true) throw new Error(messageOf(result, fallback));
  return result;
}

// "A, B and C".
export function joinNames(names: string[]): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

function keepStatuses(statuses: CapsuleStatus[]): void {
  const same = (a: CapsuleStatus, b: CapsuleStatus) => a.capsuleId === b.capsuleId && a.provider === b.provider;
  capsuleStatus.value = [...capsuleStatus.value.filter((s) => !statuses.some((n) => same(s, n))), ...statuses];
}

// GetCapsuleStatus answers one status per runner it asked; the one of the
// provider in use counts.
async function readStatus(id: string): Promise<CapsuleStatus> {
  const provider = packageProvider();
  const answer = await call('GetCapsuleStatus', id, provider);
  const statuses = (Array.isArray(answer) ? answer : [answer]).map((s) => new CapsuleStatus(s)).filter((s) => s.capsuleId === id);
  keepStatuses(statuses);
  return statuses.find((s) => s.provider === provider) ?? statuses[0] ?? new CapsuleStatus({ capsuleId: id });
}

// Every catalog app's package state for the provider in use, one after
// another.
export async function readPackageStates(): Promise<void> {
  for (const c of appState.value?.catalog.capsules ?? []) {
    try {
      await readStatus(c.id);
    } catch (e) {
      console.warn(`Tavrel could not read ${c.name}'s package state`, e);
    }
  }
}

async function readKeptApps(): Promise<void> {
  keptApps.value = texts(await call('KeptApps'));
}

// Puts apps the user chose at the end of the queue.
export function queueDownloads(ids: string[]): void {
  const failures = { ...downloadFailures.value };
  for (const id of ids) {
    delete failures[id];
    stopped.delete(id);
    askedAt.set(id, Date.now());
    if (!downloadQueue.value.includes(id) && runningDownload.value?.capsuleId !== id) downloadQueue.value = [...downloadQueue.value, id];
  }
  downloadFailures.value = failures;
  void runQueue();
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

// Asks for an app's download: it joins the queue and counts as chosen.
export async function requestDownload(id: string): Promise<void> {
  queueDownloads([id]);
  try {
    await call('ChooseApp', id);
    await readKeptApps();
  } catch (e) {
    console.warn('Tavrel could not save the chosen apps', e);
    showError("Tavrel couldn't save which apps you chose. Check that this disk has room.");
  }
}

function mayRun(): boolean {
  return (
    downloadQueue.value.length > 0 &&
    !runningDownload.value &&
    !setupProblem.value &&
    !launchState.value.active &&
    (appState.value?.catalog.capsules.length ?? 0) > 0
  );
}

// Runs the first app of the queue, then looks again.
export async function runQueue(): Promise<void> {
  if (!mayRun()) return;
  const id = downloadQueue.value[0];
  const provider = packageProvider();
  runningDownload.value = { capsuleId: id, setup: true, done: 0, total: 0 };
  try {
    if (remoteSignIn.key()) {
      await remoteSignIn.signIn().catch((e) => console.warn("Tavrel could not renew Tavrel AI's access", e));
    }
    let setup: unknown;
    try {
      setup = await call('SetupRuntime', id, provider);
    } catch (e) {
      setup = { success: false, userMessage: messageOf(e, 'Local runtime setup could not finish.') };
    }
    // Stopped while the runtime got ready: nothing to report.
    if (stopped.has(id)) return;
    const needs = prerequisiteOf(setup);
    if (needs) {
      prerequisite.value = needs;
      setupProblem.value = { text: needs.userMessage, prerequisite: true };
      return;
    }
    if (plain(setup).success !== true) {
      setupProblem.value = { text: `Tavrel couldn't get ready, so downloads are paused. ${messageOf(setup, 'Local runtime setup could not finish.')}`, prerequisite: false };
      return;
    }
    downloadQueue.value = downloadQueue.value.filter((x) => x !== id);
    runningDownload.value = { capsuleId: id, setup: false, done: 0, total: 0 };
    await download(id, provider);
  } finally {
    runningDownload.value = undefined;
    queueMicrotask(() => void runQueue());
  }
}

async function download(id: string, provider: string): Promise<void> {
  try {
    const before = await readStatus(id);
    if (before.available || stopped.has(id)) return;
    if (before.state === 'unavailable') throw new Error(before.userMessage || 'Workspace is not available for download.');
    await succeeded('PullCapsule', 'Workspace could not finish downloading.', id, provider);
    if (stopped.has(id)) return;
    const after = await readStatus(id);
    const size = Number(plain(after.diagnostics).sizeBytes);
    showNotice(size > 0 ? `${nameOf(id)} is downloaded (${formatSize(size)}).` : `${nameOf(id)} is downloaded.`);
  } catch (e) {
    if (stopped.has(id)) return;
    downloadFailures.value = { ...downloadFailures.value, [id]: sentence(e instanceof Error ? e.message : String(e)) };
    const failed = Object.keys(downloadFailures.value);
    const reason = failed.length === 1 ? downloadFailures.value[failed[0]] : 'Each one says why on its page.';
    showError(`${joinNames(failed.map(nameOf))} couldn't download. ${reason}`);
  }
}

// Stops an app's download or takes it out of the queue; ignored right
// after the download was asked for.
export async function stopDownload(id: string): Promise<void> {
  if (Date.now() - (askedAt.get(id) ?? 0) < STOP_GUARD_MS) return;
  stopped.add(id);
  downloadQueue.value = downloadQueue.value.filter((x) => x !== id);
  const running = runningDownload.value;
  try {
    if (running?.capsuleId === id && running.setup && downloadQueue.value.length === 0) await call('StopRuntimeSetup', id);
    await call('StopDownload', id);
    await readKeptApps();
  } catch (e) {
    showError(e);
  }
}

export const canStop = (id: string) => downloadQueue.value.includes(id) || runningDownload.value?.capsuleId === id;

async function remove(capsule: Capsule): Promise<boolean> {
  try {
    await succeeded('RemoveCapsule', 'Workspace download could not be removed.', capsule.id, packageProvider());
  } catch (e) {
    showError(messageOf(e, 'Workspace download could not be removed.'));
    return false;
  }
  await readStatus(capsule.id).catch((e) => console.warn('Tavrel could not read the package state', e));
  await readKeptApps().catch((e) => console.warn('Tavrel could not read the kept apps', e));
  return true;
}

export async function removeDownload(capsule: Capsule): Promise<void> {
  const yes = await askConfirm(
    `Remove the ${capsule.name} download?`,
    'It is removed from this computer, and downloads again when you next open or download the app. Projects are not touched.',
    'Remove',
    true,
  );
  if (yes && (await remove(capsule))) showNotice(`${capsule.name} download removed.`);
}

export async function downloadAgain(capsule: Capsule, size: string): Promise<void> {
  const yes = await askConfirm(
    `Download ${capsule.name} again?`,
    `Its download doesn't match the version Tavrel expects, so Tavrel removes it and downloads it again${size ? ` (about ${size})` : ''}. Projects are not touched.`,
    'Download again',
  );
  if (yes && (await remove(capsule))) await requestDownload(capsule.id);
}

// Clears a paused queue once its problem is handled, and starts it again.
export function resumeDownloads(): void {
  setupProblem.value = undefined;
  void runQueue();
}

export function listenForDownloads(): void {
  subscribe(EVENT.APP_DOWNLOAD_PROGRESS, (payload) => {
    const p = plain(payload);
    const running = runningDownload.value;
    if (!running || p.capsuleId !== running.capsuleId) return;
    const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    runningDownload.value = { ...running, setup: p.setup === true, done: n(p.doneBytes), total: n(p.totalBytes) };
  });
  // Back online: the failed apps and a paused queue try again.
  window.addEventListener('online', () => {
    const failed = Object.keys(downloadFailures.value);
    if (failed.length === 0 && !(setupProblem.value && !setupProblem.value.prerequisite)) return;
    if (!setupProblem.value?.prerequisite) setupProblem.value = undefined;
    downloadFailures.value = {};
    downloadQueue.value = [...failed.filter((id) => !downloadQueue.value.includes(id)), ...downloadQueue.value];
    void runQueue();
  });
  launchState.subscribe(() => void runQueue());
  // Every app's package state once per catalog or provider, and the chosen
  // app's whenever the choice changes.
  let seenCatalog = '';
  effect(() => {
    const ids = (appState.value?.catalog.capsules ?? []).map((c) => c.id).join(' ');
    const key = `${packageProvider()}\n${ids}`;
    if (!ids || key === seenCatalog) return;
    seenCatalog = key;
    // Outside the effect, so that what the reads touch is not tracked.
    queueMicrotask(() => void readPackageStates());
  });
  let seenChoice = '';
  effect(() => {
    const id = selectedCapsuleId.value;
    if (!id || id === seenChoice || !appState.value) return;
    seenChoice = id;
    readStatus(id).catch((e) => console.warn('Tavrel could not read the package state', e));
  });
}
