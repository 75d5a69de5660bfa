// The update state: checks, the automatic download of an installable
// update, the install, and the words the banner and the panel show.
import { signal } from '@preact/signals';
import { call as bridgeCall } from '../bridge/transport';
import { plain } from '../bridge/records/record';

export interface UpdateStatus {
  currentVersion: string;
  checked: boolean;
  offline: boolean;
  latestVersion: string;
  available: boolean;
  downloadUrl: string;
  installable: boolean;
}

export type InstallState = 'idle' | 'downloading' | 'ready' | 'installing' | 'failed';

export interface UpdateState {
  phase: 'idle' | 'checking' | 'done';
  status: UpdateStatus | undefined;
  error: string;
  dismissed: boolean;
  install: InstallState;
  readyVersion: string;
  installError: string;
}

export const INITIAL_UPDATE: UpdateState = { phase: 'idle', status: undefined, error: '', dismissed: false, install: 'idle', readyVersion: '', installError: '' };

export function toStatus(v: unknown): UpdateStatus {
  const s = plain(v);
  const t = (x: unknown) => (typeof x === 'string' ? x : '');
  return {
    currentVersion: t(s.currentVersion),
    checked: s.checked === true,
    offline: s.offline === true,
    latestVersion: t(s.latestVersion),
    available: s.available === true,
    downloadUrl: t(s.downloadUrl),
    installable: s.installable === true,
  };
}

export const isReady = (u: UpdateState) => u.install === 'ready' && u.readyVersion !== '';

// Where the user can fetch the update by hand: only when it cannot be
// installed here or its install failed.
export function downloadAddress(u: UpdateState): string {
  const s = u.status;
  if (!s?.available || !s.downloadUrl) return '';
  return !s.installable || u.install === 'failed' ? s.downloadUrl : '';
}

// The state after a check answered (or failed).
export function afterCheck(u: UpdateState, answer: { status?: UpdateStatus; error?: string }): UpdateState {
  if (answer.error !== undefined) return { ...u, phase: 'done', error: answer.error };
  const next = answer.status as UpdateStatus;
  if (next.offline) {
    return { ...u, phase: 'done', status: u.status?.available ? u.status : next };
  }
  const stale = u.install === 'failed' || (u.readyVersion !== '' && u.readyVersion !== next.latestVersion);
  return stale ? { ...u, phase: 'done', status: next, install: 'idle', readyVersion: '', installError: '' } : { ...u, phase: 'done', status: next };
}

// Whether the automatic download should start.
export const wantsDownload = (u: UpdateState) => !!u.status?.available && u.status.installable && u.install === 'idle';

export function panelLine(u: UpdateState): string {
  const s = u.status;
  if (u.phase === 'checking' && !s?.offline) return 'Checking for updates…';
  if (u.error) return 'Updates could not be checked.';
  if (isReady(u)) return `Version ${u.readyVersion} is ready. Restart Tavrel to update.`;
  if (u.install === 'downloading' && s?.latestVersion) return `Downloading version ${s.latestVersion}…`;
  if (s?.offline) return "Tavrel can't reach Brannoc right now, so it can't check for updates. It tries again on its own.";
  if (s?.available) return `Version ${s.latestVersion} is available.`;
  if (s?.checked) return 'Brannoc Tavrel is up to date.';
  return 'No newer version is published.';
}

// The banner's text, "" for no banner.
export function bannerText(u: UpdateState): string {
  const s = u.status;
  if (u.dismissed || !s?.available || !s.latestVersion) return '';
  if (isReady(u)) return `Brannoc Tavrel ${u.readyVersion} is ready to install. You have ${s.currentVersion}.`;
  if (downloadAddress(u)) return `Brannoc Tavrel ${s.latestVersion} is available. You have ${s.currentVersion}.`;
  return '';
}

export const CLOSE_APPS_FIRST = 'Close your open apps, then restart to update.';

type Call = (op: string, ...args: unknown[]) => Promise<unknown>;

// The update state and what changes it. The calls go through `call`, so
// tests run it against a fake host.
export class Updates {
  readonly state = signal<UpdateState>(INITIAL_UPDATE);
  constructor(
    private readonly call: Call = bridgeCall,
    private readonly log: (text: string, e: unknown) => void = (t, e) => console.warn(t, e),
  ) {}

  private set(next: UpdateState) {
    this.state.value = next;
  }

  async check(): Promise<void> {
    this.set({ ...this.state.value, phase: 'checking', error: '' });
    let answer: { status?: UpdateStatus; error?: string };
    try {
      answer = { status: toStatus(await this.call('CheckForAppUpdate')) };
    } catch (e) {
      answer = { error: e instanceof Error ? e.message : String(e) };
    }
    this.set(afterCheck(this.state.value, answer));
    await this.downloadIfWanted();
  }

  async downloadIfWanted(): Promise<void> {
    if (!wantsDownload(this.state.value)) return;
    this.set({ ...this.state.value, install: 'downloading' });
    try {
      const raw = await this.call('PrepareAppUpdate');
      const prepared = plain(raw);
      const version = typeof raw === 'string' ? raw : typeof prepared.version === 'string' ? prepared.version : '';
      this.set({ ...this.state.value, install: 'ready', readyVersion: version || this.state.value.status?.latestVersion || '', dismissed: false });
    } catch (e) {
      this.log('Tavrel could not download its update', e);
      this.set({ ...this.state.value, install: 'failed', installError: e instanceof Error ? e.message : String(e) });
    }
  }

  // Installs the ready update; gives the error line's text when it cannot.
  async install(appsOpen: boolean): Promise<string> {
    if (appsOpen) return CLOSE_APPS_FIRST;
    if (!isReady(this.state.value)) return '';
    this.set({ ...this.state.value, install: 'installing' });
    try {
      await this.call('InstallAppUpdate');
      return '';
    } catch (e) {
      this.set({ ...this.state.value, install: 'ready' });
      return e instanceof Error ? e.message : String(e);
    }
  }

  dismiss(): void {
    this.set({ ...this.state.value, dismissed: true });
  }
}

export const updates = new Updates();
