// What the rail and an app's status line say about an app: pure functions
// of the app's status, the download queue and the running download.
import type { CapsuleStatus } from '../bridge/records/runner';
import { plain } from '../bridge/records/record';
import { DownloadMeasure, downloadLine, downloadSize, withStop } from '../state/launch/progress';
import type { ShownApp } from './catalogView';
import { appSizes } from '../state/welcome';

// The queue as the rail sees it.
export interface QueueView {
  queue: string[];
  failures: Record<string, string>;
  // The app whose runtime setup or download runs now.
  running?: { capsuleId: string; setup: boolean };
  problem?: { text: string; needsPrerequisite: boolean };
  kept: string[];
}

export const declaredSize = (app: ShownApp): number => appSizes(app.capsule).download;

const diagnostics = (s: CapsuleStatus | undefined) => plain(s?.diagnostics);
const flagged = (s: CapsuleStatus | undefined, key: string) => diagnostics(s)[key] === 'true';

export const isHere = (id: string, status: CapsuleStatus | undefined, q: QueueView) =>
  q.running?.capsuleId === id || q.queue.includes(id) || id in q.failures || !!status?.available;

// The apps the rail shows at once and those under "More apps": when any app
// is here or kept, those, the apps with projects and the open app's page;
// else every app.
export function railSections(
  apps: ShownApp[],
  statusOf: (id: string) => CapsuleStatus | undefined,
  q: QueueView,
  withProjects: string[],
  openApp: string,
): { shown: ShownApp[]; folded: ShownApp[] } {
  const present = apps.filter((a) => isHere(a.id, statusOf(a.id), q) || q.kept.includes(a.id));
  if (present.length === 0) return { shown: apps, folded: [] };
  const keep = (a: ShownApp) => present.includes(a) || withProjects.includes(a.id) || a.id === openApp;
  return { shown: apps.filter(keep), folded: apps.filter((a) => !keep(a)) };
}

export type RailNote =
  | { kind: 'progress'; text: string; fraction: number }
  | { kind: 'text'; text: string }
  | { kind: 'dot'; text: string; dot: 'ready' | 'pending' | 'unknown' };

// The queue word of a waiting app: "Paused", "Next" or "Waiting".
export function queueWord(id: string, q: QueueView): string | undefined {
  const at = q.queue.indexOf(id);
  if (at < 0) return undefined;
  if (q.problem) return 'Paused';
  const setupForFirst = q.running?.setup && q.running.capsuleId === q.queue[0];
  const next = setupForFirst ? 1 : 0;
  return at === next ? 'Next' : 'Waiting';
}

export function statusDot(status: CapsuleStatus | undefined): { text: string; dot: 'ready' | 'pending' | 'unknown' } {
  if (!status) return { text: 'Checking availability', dot: 'unknown' };
  if (status.available) return { text: 'Ready', dot: 'ready' };
  if (status.state === 'missing') return { text: 'Available on open', dot: 'pending' };
  if (status.state === 'unknown') return { text: 'Check on first open', dot: 'unknown' };
  return { text: 'Will prepare on open', dot: 'pending' };
}

export function railNote(
  app: ShownApp,
  status: CapsuleStatus | undefined,
  q: QueueView,
  measure: DownloadMeasure | undefined,
  now: number,
  { folded = false } = {},
): RailNote {
  const running = q.running?.capsuleId === app.id;
  if (running) {
    const { doing } = downloadLine(q.running?.setup ? undefined : measure, now, { declaredBytes: declaredSize(app), app: app.name });
    const word = q.running?.setup ? 'Getting ready' : doing;
    if (!measure || measure.totalBytes <= 0) return { kind: 'progress', text: word, fraction: 0 };
    return { kind: 'progress', text: `${word}, ${measure.percent()}%`, fraction: measure.fill() };
  }
  if (app.id in q.failures) return { kind: 'text', text: 'Failed' };
  const word = queueWord(app.id, q);
  if (word) return { kind: 'text', text: word };
  if (folded && declaredSize(app) > 0) return { kind: 'text', text: downloadSize(declaredSize(app)) };
  return { kind: 'dot', ...statusDot(status) };
}

// ---- The app status line ----

export type ActionKind = 'download' | 'update' | 'retry-update' | 'download-again';

export interface StatusAction {
  kind: ActionKind;
  label: string;
  disabled?: boolean;
  title?: string;
}

export interface StatusLabel {
  label: string;
  action?: StatusAction;
}

// The label and action of an app's status for the provider.
export function statusLabel(app: ShownApp, status: CapsuleStatus | undefined, anyDownloadRuns: boolean): StatusLabel {
  if (!status) return { label: 'Checking' };
  if (flagged(status, 'packageMismatch')) {
    return {
      label: "Doesn't match the version Tavrel expects",
      action: {
        kind: 'download-again', label: 'Download again', disabled: anyDownloadRuns,
        title: anyDownloadRuns ? 'Available once nothing is downloading' : undefined,
      },
    };
  }
  if (flagged(status, 'rolledBack')) {
    return { label: "The update didn't start, so the installed version opens", action: { kind: 'retry-update', label: 'Try the update again' } };
  }
  if (flagged(status, 'installedPackageRevoked')) return { label: 'Security update required' };
  if (flagged(status, 'catalogRevoked')) return { label: 'Revoked' };
  if (flagged(status, 'updatePendingValidation')) return { label: 'Update ready' };
  if (flagged(status, 'updateAvailable')) return { label: 'Update available', action: { kind: 'update', label: 'Update' } };
  if (status.available) {
    const size = Number(diagnostics(status).sizeBytes);
    return { label: size > 0 ? `On this computer · ${downloadSize(size)}` : 'On this computer' };
  }
  if (status.state !== 'unavailable') {
    const need = declaredSize(app) || (app.capsule.requires?.diskMb ?? 0) * 1_048_576;
    return {
      label: need > 0 ? `Downloads when first opened · about ${downloadSize(need)}` : 'Downloads when first opened',
      action: { kind: 'download', label: 'Download' },
    };
  }
  return { label: status.userMessage || statusDot(status).text };
}

// What the status line says while the app waits in the queue or failed.
export function queueLine(app: ShownApp, q: QueueView, nameOf: (id: string) => string): { state: string; detail: string } | undefined {
  const failure = q.failures[app.id];
  if (failure !== undefined) return { state: "Couldn't download", detail: withStop(failure) };
  const at = q.queue.indexOf(app.id);
  if (at < 0) return undefined;
  if (q.problem) {
    return q.problem.needsPrerequisite
      ? { state: 'Waiting for setup', detail: withStop(q.problem.text) }
      : { state: 'Paused', detail: withStop(q.problem.text) };
  }
  const before = at > 0 ? q.queue[at - 1] : q.running && q.running.capsuleId !== app.id ? q.running.capsuleId : '';
  const size = declaredSize(app);
  return { state: before ? `Downloads after ${nameOf(before)}` : 'Downloads next', detail: size > 0 ? `Up to ${downloadSize(size)}` : '' };
}
