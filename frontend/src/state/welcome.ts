// The welcome on first run: its state, read at start and again on focus,
// and its arithmetic: what the chosen apps download and take on disk, the
// office apps' shared package counted once.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { plain, texts } from '../bridge/records/record';
import type { Capsule } from '../bridge/records/catalog';
import { showError } from './messages';

const GB = 1024 ** 3;
const OFFICE_APPS = new Set(['doc', 'sheet', 'slides', 'diagram']);

// The office apps share one package.
export const isOffice = (c: Capsule) => OFFICE_APPS.has(c.appId) || String(c.engine ?? '').startsWith('libreoffice');

// The bytes the catalog gives for an app: the download of its image for
// this computer, else the app's own; on disk, the image's, the app's, else
// its disk need. The welcome, the rail and the storage rows all say these.
export function appSizes(c: Capsule): { download: number; install: number } {
  const image = c.platformImages?.[0];
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  const download = num(image?.downloadSizeBytes) || num(c.downloadSizeBytes);
  const install = num(image?.installSizeBytes) || num(c.installSizeBytes) || num(c.requires?.diskMb) * 1024 * 1024;
  return { download, install };
}

// The sum of the chosen apps' sizes, the office apps' largest only once.
export function chosenSizes(chosen: Capsule[]): { download: number; install: number } {
  let download = 0;
  let install = 0;
  let officeDownload = 0;
  let officeInstall = 0;
  for (const c of chosen) {
    const s = appSizes(c);
    if (isOffice(c)) {
      officeDownload = Math.max(officeDownload, s.download);
      officeInstall = Math.max(officeInstall, s.install);
    } else {
      download += s.download;
      install += s.install;
    }
  }
  return { download: download + officeDownload, install: install + officeInstall };
}

// GB with one decimal under 10, whole from 10; rounded the given way, and
// the decimal judged on the rounded value (9.96 GB reads "10 GB").
export function gb(bytes: number, round: 'up' | 'down' | 'near' = 'near'): string {
  const v = bytes / GB;
  const f = round === 'up' ? Math.ceil : round === 'down' ? Math.floor : Math.round;
  // A size above zero never reads as none (a small app is "0.1 GB").
  const tenths = Math.max(f(v * 10) / 10, bytes > 0 && round !== 'down' ? 0.1 : 0);
  return tenths < 10 ? `${tenths.toFixed(1)} GB` : `${f(v)} GB`;
}

export interface WelcomeNumbers {
  setupDownloadBytes: number;
  setupDiskBytes: number;
  freeDiskBytes: number;
}

export function totalLine(chosen: Capsule[], w: WelcomeNumbers): { text: string; blocked: boolean } {
  const n = chosen.length;
  const sizes = chosenSizes(chosen);
  const needed = sizes.install + w.setupDiskBytes;
  if (w.freeDiskBytes > 0 && needed > w.freeDiskBytes) {
    const space = w.setupDiskBytes > 0 ? ` with the space ${n > 1 ? 'they run' : 'it runs'} in` : '';
    return {
      text: `${gb(needed, 'up')} needed${space}, ${gb(w.freeDiskBytes, 'down')} free. ${n > 1 ? 'Choose fewer, or make room first.' : 'Make room first.'}`,
      blocked: true,
    };
  }
  const parts: string[] = [];
  if (n > 0 && sizes.download > 0) parts.push(`${gb(sizes.download)} for ${n} app${n === 1 ? '' : 's'}`);
  if (w.setupDownloadBytes > 0) parts.push(`${parts.length ? 'and ' : ''}${gb(w.setupDownloadBytes)} once for the space it runs in`);
  const free = w.freeDiskBytes > 0 ? ` ${gb(w.freeDiskBytes, 'down')} free.` : '';
  return { text: `${parts.length ? `${parts.join(', ')}.` : ''}${free}`.trim(), blocked: false };
}

interface Welcome extends WelcomeNumbers {
  show: boolean;
  askToShare: boolean;
}

export const welcome = signal<Welcome | undefined>(undefined);
export const preselected = signal<string[]>([]);

const toWelcome = (v: unknown): Welcome => {
  const s = plain(v);
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return { show: s.show === true, askToShare: s.askToShare === true, setupDownloadBytes: n(s.setupDownloadBytes), setupDiskBytes: n(s.setupDiskBytes), freeDiskBytes: n(s.freeDiskBytes) };
};

// At start: the welcome and the apps waiting for download, together.
export async function loadWelcome(): Promise<void> {
  try {
    const [w, waiting] = await Promise.all([call('GetWelcomeDialog'), call('WaitingApps')]);
    preselected.value = texts(waiting);
    welcome.value = toWelcome(w);
  } catch (e) {
    showError(`Tavrel's welcome could not be shown: ${e instanceof Error ? e.message : String(e)}`);
  }
}

// On focus while shown: the free space again; the dialog stays only while
// it still should show.
export async function refreshWelcome(): Promise<void> {
  if (!welcome.value?.show) return;
  try {
    welcome.value = toWelcome(await call('GetWelcomeDialog'));
  } catch (e) {
    console.warn('Tavrel could not read the welcome again', e);
  }
}
