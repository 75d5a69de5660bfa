// The storage panel's words: one row per app with its package's state,
// message, what is on disk and what the user can do with it, and the
// catalog's status line.
import type { Capsule } from '../bridge/records/catalog';
import type { CapsuleStatus } from '../bridge/records/runner';
import { plain } from '../bridge/records/record';
import { formatSize } from '../state/format';
import { appSizes } from '../state/welcome';

export type RowAction = 'try-again' | 'stop' | 'download-again' | 'download' | 'update' | 'remove';

// What the download queue knows of one app.
export interface QueueView {
  running?: { setup: boolean; done: number; total: number };
  failure?: string;
  queued: boolean;
  // The app downloaded before it ("" when it is next).
  after: string;
  // The problem that pauses the queue, when there is one.
  paused?: string;
}

export interface StorageRow {
  state: string;
  message: string;
  image: string; // the image's last path part
  imageRef: string; // the full reference
  digest: string; // "Digest sha256:0123456789ab" or ""
  size: string; // "1.2 GB on disk", "900 MB estimated" or ""
  actions: RowAction[];
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const isTrue = (v: unknown) => v === true || v === 'true';

// "sha256:" and the first 12 characters after it.
export function shortDigest(digest: string): string {
  const d = digest.trim();
  if (!d) return '';
  const colon = d.indexOf(':');
  return colon < 0 ? d.slice(0, 12) : `${d.slice(0, colon)}:${d.slice(colon + 1, colon + 13)}`;
}

// The bytes the catalog gives for the app: its download, else its disk need.
export const catalogSizes = appSizes;

// The rail's availability words for a status without a label of its own.
export function availabilityText(status: CapsuleStatus | undefined): string {
  if (!status) return 'Checking availability';
  if (status.available) return 'Ready';
  if (status.state === 'missing') return 'Available on open';
  if (status.state === 'unknown') return 'Check on first open';
  return 'Will prepare on open';
}

// The status's label: the first of its diagnostics that has one, then
// whether it is downloaded, else the availability words.
export function statusLabel(status: CapsuleStatus | undefined): string {
  const d = plain(status?.diagnostics);
  if (isTrue(d.installedPackageRevoked)) return 'Security update required';
  if (isTrue(d.catalogRevoked)) return 'Revoked';
  if (isTrue(d.updatePendingValidation)) return 'Update ready';
  if (isTrue(d.rolledBack)) return 'Rolled back';
  if (isTrue(d.updateAvailable)) return 'Update available';
  if (status?.available) return 'Downloaded';
  return availabilityText(status);
}

function progressLine(r: NonNullable<QueueView['running']>): string {
  if (r.setup) return 'Getting the space apps run in ready.';
  if (r.total <= 0) return 'Starting the download.';
  const percent = Math.min(100, Math.floor((r.done / r.total) * 100));
  return `${formatSize(r.done)} of ${formatSize(r.total)} · ${percent}%`;
}

export function storageRow(capsule: Capsule, status: CapsuleStatus | undefined, q: QueueView): StorageRow {
  const d = plain(status?.diagnostics);
  const sizes = catalogSizes(capsule);
  const imageRef = text(status?.image) || text(capsule.image) || text(capsule.platformImages?.[0]?.image);
  const digest = shortDigest(text(d.digest) || text(capsule.digest) || text(capsule.platformImages?.[0]?.digest));
  const onDisk = Number(d.sizeBytes || d.installedSizeBytes);
  const estimate = sizes.install || sizes.download;
  const size = status?.available && onDisk > 0 ? `${formatSize(onDisk)} on disk` : estimate > 0 ? `${formatSize(estimate)} estimated` : '';
  const mismatch = isTrue(d.packageMismatch);
  const update = isTrue(d.updateAvailable) || isTrue(d.rolledBack);
  const installed = !!status?.available || mismatch || update;

  let state: string;
  let message: string;
  let actions: RowAction[];
  if (q.running) {
    state = q.running.setup ? 'Getting ready' : 'Downloading';
    message = progressLine(q.running);
    actions = ['stop'];
  } else if (q.failure) {
    state = 'Failed';
    message = q.failure;
    actions = ['try-again'];
  } else if (q.queued && q.paused) {
    state = 'Paused';
    message = q.paused;
    actions = ['try-again'];
  } else if (q.queued) {
    state = 'Waiting';
    message = [q.after ? `Downloads after ${q.after}` : 'Downloads next', sizes.download > 0 ? `Up to ${formatSize(sizes.download)}` : ''].filter(Boolean).join(' · ');
    actions = ['stop'];
  } else {
    state = statusLabel(status);
    message = text(status?.userMessage) || text(status?.message) || 'Checking local package state.';
    actions = [];
    if (mismatch) actions.push('download-again');
    else if (status && !status.available && update) actions.push('update');
    else if (status && !status.available && status.state !== 'unavailable') actions.push('download');
    if (installed) actions.push('remove');
  }
  return { state, message, image: imageRef.split('/').pop() ?? '', imageRef, digest: digest ? `Digest ${digest}` : '', size, actions };
}

export const ACTION_LABELS: Record<RowAction, string> = {
  'try-again': 'Try again',
  stop: 'Stop',
  'download-again': 'Download again',
  download: 'Download',
  update: 'Update',
  remove: 'Remove',
};

// The catalog's status line.
export function catalogLine(cs: Record<string, unknown> | undefined, locale?: string): string {
  const c = cs ?? {};
  if (c.pending === true) return 'A verified catalog update is waiting for open workspaces to close.';
  if (text(c.error) && c.loaded === true) return 'Using the last verified catalog because the latest check failed.';
  if (c.source === 'remote' && c.loaded === true) {
    const when = new Date(text(c.generatedAt));
    if (text(c.generatedAt) === '') return 'Verified remote catalog loaded.';
    const date = Number.isNaN(when.getTime()) ? 'the latest release' : when.toLocaleDateString(locale, { dateStyle: 'medium' });
    return `Verified catalog from ${date}.`;
  }
  return text(c.userMessage) || 'Using the catalog that comes with this version of Tavrel.';
}
