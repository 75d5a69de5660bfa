// The welcome's arithmetic: what the chosen apps download and take on
// disk, the office apps' shared package counted once.
import type { Capsule } from '../bridge/records/catalog';

const GB = 1024 ** 3;
const OFFICE_APPS = new Set(['doc', 'sheet', 'slides', 'diagram']);

// The office apps share one package.
export const isOffice = (c: Capsule) => OFFICE_APPS.has(c.appId) || String(c.engine ?? '').startsWith('libreoffice');

export function appSizes(c: Capsule): { download: number; install: number } {
  const image = c.platformImages[0];
  const download = image?.downloadSizeBytes ?? 0;
  const install = image?.installSizeBytes || c.requires.diskMb * 1024 * 1024 || download;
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

// GB with one decimal under 10, whole from 10; rounded the given way.
export function gb(bytes: number, round: 'up' | 'down' | 'near' = 'near'): string {
  const v = bytes / GB;
  const f = round === 'up' ? Math.ceil : round === 'down' ? Math.floor : Math.round;
  return v < 10 ? `${(f(v * 10) / 10).toFixed(1)} GB` : `${f(v)} GB`;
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
