// What the launch watches for once the page runs: download progress, the
// start ahead of the most recent project, the launch kept over a Windows
// restart, and whether the selected project can open with the version it
// last used.
import { effect } from '@preact/signals';
import { call } from '../../bridge/transport';
import { plain } from '../../bridge/records/record';
import type { Project } from '../../bridge/records/project';
import { STORAGE_KEY, readStored, writeStored } from '../prefs';
import { appState, busy, capsuleStatus, runtimeStatus, selectedProjectId } from '../store';
import { remoteSignIn } from '../remoteAccess';
import { runningSessions } from '../sessions';
import { launch, launchProvider, startRequest } from './sequence';
import { launchContext, launchState, rememberedOffer } from './state';
import { retryLaunch } from './cancel';
import { FAILED } from './stages';
import { setLaunchHooks } from '../prerequisiteActions';
import { appMeasures, listenToDownloadProgress } from './measures';
import { desktopOpensWaiting } from '../desktopOpens';

export const START_AHEAD_DELAY_MS = 5000;
export const RESUME_WITHIN_MS = 2 * 60 * 60 * 1000;

// ---- Start ahead ----

// The project the user most likely opens next: the one whose app the
// catalog holds with the latest session start (the first on a tie).
export function startAheadProject(projects: Project[], capsuleIds: string[]): Project | undefined {
  let best: Project | undefined;
  let bestAt = -Infinity;
  for (const p of projects) {
    if (!p.capsuleId || !capsuleIds.includes(p.capsuleId)) continue;
    for (const s of p.sessions) {
      const at = Date.parse(s.startedAt);
      if (Number.isFinite(at) && at > bestAt) {
        best = p;
        bestAt = at;
      }
    }
  }
  return best;
}

let startAheadArmed = false;

function watchStartAhead(): void {
  const stop = effect(() => {
    const state = appState.value;
    if (startAheadArmed || !state || state.catalog.capsules.length === 0 || state.projects.length === 0) return;
    startAheadArmed = true;
    setTimeout(() => void startAhead(), START_AHEAD_DELAY_MS);
    queueMicrotask(() => stop());
  });
}

async function startAhead(): Promise<void> {
  const state = appState.value;
  if (!state) return;
  const quiet =
    busy.value === 'idle' &&
    runningSessions.value.length === 0 &&
    state.activeSessions.length === 0 &&
    !launchState.value.active &&
    !desktopOpensWaiting.value &&
    appMeasures.value.size === 0 &&
    (typeof navigator === 'undefined' || navigator.onLine !== false);
  if (!quiet) return;
  const project = startAheadProject(state.projects, state.catalog.capsules.map((c) => c.id));
  if (!project) return;
  if (remoteSignIn.key()) {
    try {
      await remoteSignIn.signIn();
    } catch (e) {
      console.warn('Tavrel AI could not be prepared, so no app starts ahead', e);
      return;
    }
  }
  const provider = launchProvider(state.settings.provider, runtimeStatus.value);
  try {
    const answer = plain(await call('PrestartSession', startRequest(project.id, project.capsuleId, provider)));
    if (answer.starting !== true) console.warn(`No app starts ahead: ${typeof answer.reason === 'string' && answer.reason ? answer.reason : 'no reason given'}`);
  } catch (e) {
    console.warn(`No app starts ahead: ${e instanceof Error && e.message ? e.message : 'no reason given'}`);
  }
}

// ---- A launch kept over a Windows restart ----

export interface KeptLaunch {
  projectId: string;
  restoreSnapshotId: string;
  restoreLabel: string;
  requestedDocument: string;
  startingFiles: string[];
  savedAt: number;
}

// Keeps the failed launch (or just its project) to run again after the
// restart the user chose for a host requirement.
export function keepLaunchForRestart(): void {
  if (launchState.value.phase !== FAILED) return;
  const ctx = launchContext.value;
  const projectId = ctx?.projectId || launchState.value.projectId;
  if (!projectId) return;
  const kept: KeptLaunch = {
    projectId,
    restoreSnapshotId: ctx?.restoreSnapshotId ?? '',
    restoreLabel: ctx?.restoreLabel ?? '',
    requestedDocument: ctx?.requestedDocument ?? '',
    startingFiles: ctx?.startingFiles ?? [],
    savedAt: Date.now(),
  };
  writeStored(STORAGE_KEY.RESUME_LAUNCH, kept);
}

export function forgetLaunchForRestart(): void {
  writeStored(STORAGE_KEY.RESUME_LAUNCH, undefined);
}

// The kept launch when it is well formed, at most two hours old and not
// from the future.
export function checkKeptLaunch(v: unknown, now: number): KeptLaunch | undefined {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  if (!text(r.projectId) || typeof r.savedAt !== 'number' || !Number.isFinite(r.savedAt)) return undefined;
  if (r.savedAt > now || now - r.savedAt > RESUME_WITHIN_MS) return undefined;
  return {
    projectId: text(r.projectId),
    restoreSnapshotId: text(r.restoreSnapshotId),
    restoreLabel: text(r.restoreLabel),
    requestedDocument: text(r.requestedDocument),
    startingFiles: Array.isArray(r.startingFiles) ? r.startingFiles.filter((f): f is string => typeof f === 'string' && f !== '') : [],
    savedAt: r.savedAt,
  };
}

function watchResume(): void {
  let done = false;
  const stop = effect(() => {
    const state = appState.value;
    if (done || busy.value !== 'idle' || !state || state.catalog.capsules.length === 0) return;
    done = true;
    queueMicrotask(() => stop());
    const raw = readStored(STORAGE_KEY.RESUME_LAUNCH, (x) => x);
    if (raw === undefined) return;
    forgetLaunchForRestart();
    const kept = checkKeptLaunch(raw, Date.now());
    if (!kept || !state.projects.some((p) => p.id === kept.projectId)) return;
    selectedProjectId.value = kept.projectId;
    void launch(kept.restoreSnapshotId, kept.restoreLabel, kept.projectId, {
      requestedDocument: kept.requestedDocument,
      startingFiles: kept.startingFiles,
    });
  });
}

// ---- The remembered-version offer ----

interface PackageRecord {
  capsuleId: string;
  image: string;
  digest: string;
  catalogVersion: string;
}

function packageRecord(project: Project | undefined): PackageRecord | undefined {
  const r = plain(project?.capsulePackage);
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  if (!project || !text(r.image)) return undefined;
  return { capsuleId: text(r.capsuleId) || project.capsuleId, image: text(r.image), digest: text(r.digest), catalogVersion: text(r.catalogVersion) };
}

const versionCore = (v: string) => v.split('+')[0];

// The offer's label, or undefined when the project's remembered package is
// the current one (or the installed pending update).
export function rememberedLabel(
  record: PackageRecord,
  capsule: { id: string; image: string; digest: string; version: string; name: string },
  pending: { digest: string; version: string } | undefined,
): string | undefined {
  if (record.capsuleId !== capsule.id) return undefined;
  const same = record.image === capsule.image && record.digest === capsule.digest && record.catalogVersion === capsule.version;
  if (same) return undefined;
  if (pending && ((pending.digest && pending.digest === record.digest) || (pending.version && pending.version === record.catalogVersion))) return undefined;
  if (record.catalogVersion && capsule.version && versionCore(record.catalogVersion) !== versionCore(capsule.version)) {
    return `Open with ${capsule.name} ${versionCore(record.catalogVersion)}`;
  }
  // Another build of the same version only tells by its digest, and only
  // when both sides know theirs (a catalog without digests gives none).
  const digest = (d: string) => d.trim().toLowerCase();
  return digest(record.digest) && digest(capsule.digest) && digest(record.digest) !== digest(capsule.digest)
    ? 'Open with the version it last used'
    : undefined;
}

function watchRememberedVersion(): void {
  let asked = '';
  effect(() => {
    const state = appState.value;
    const project = state?.projects.find((p) => p.id === selectedProjectId.value);
    const record = packageRecord(project);
    const capsule = state?.catalog.capsules.find((c) => c.id === project?.capsuleId);
    const status = capsuleStatus.value.find((s) => s.capsuleId === capsule?.id);
    const key = JSON.stringify([project?.id, record, status?.diagnostics, capsule?.version]);
    if (key === asked) return;
    asked = key;
    if (!project || !record || !capsule) {
      rememberedOffer.value = undefined;
      return;
    }
    const d = plain(status?.diagnostics);
    const pending = d.updatePendingValidation === 'true' ? { digest: String(d.digest ?? ''), version: String(d.catalogVersion ?? '') } : undefined;
    const label = rememberedLabel(
      record,
      { id: capsule.id, image: String(capsule.image ?? ''), digest: String(capsule.digest ?? ''), version: capsule.version, name: capsule.name },
      pending,
    );
    if (!label) {
      rememberedOffer.value = undefined;
      return;
    }
    const provider = launchProvider(state?.settings.provider ?? '', runtimeStatus.value);
    call('RememberedVersionInstalled', project.id, provider)
      .then((installed) => {
        if (asked !== key) return;
        rememberedOffer.value = installed === true || plain(installed).installed === true ? { projectId: project.id, label } : undefined;
      })
      .catch((e) => console.warn('Tavrel could not check the version this project last used', e));
  });
}

let started = false;
export function startLaunch(): void {
  if (started) return;
  started = true;
  listenToDownloadProgress();
  watchStartAhead();
  watchResume();
  watchRememberedVersion();
  setLaunchHooks({
    keepForRestart: keepLaunchForRestart,
    forgetForRestart: forgetLaunchForRestart,
    retryFailed: () => {
      if (launchState.value.phase === FAILED) retryLaunch();
    },
  });
}
