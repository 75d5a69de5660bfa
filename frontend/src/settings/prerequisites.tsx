// The panel that asks the user to fix what the managed runtime needs of
// this computer, and the runtime's setup from the settings.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { runBusy } from '../shell/busy';
import { showError, showNotice } from '../shell/messages';
import { loadState } from '../shell/state';
import { busy, selectedCapsuleId, type Busy } from '../shell/store';
import { resumeDownloads } from '../shell/downloads';

export const REQUIREMENTS = ['wsl-disabled', 'wsl-outdated', 'restart-pending', 'virtualization-disabled', 'rosetta-missing', 'windows-on-arm', 'windows-update', 'podman-missing', 'podman-outdated', 'slirp4netns-missing', 'pasta-missing', 'tun-unavailable', 'uidmap-missing'] as const;
export type Requirement = (typeof REQUIREMENTS)[number];

export type ActionKind = 'enable' | 'decline' | 'restart' | 'download';
export interface PrerequisiteAction {
  kind: ActionKind;
  label: string;
}

const ACTIONS: Record<Requirement, { actions: PrerequisiteAction[]; running: string }> = {
  'wsl-disabled': { actions: [{ kind: 'enable', label: 'Turn on WSL' }], running: 'Turning on WSL. If Windows asks for permission, choose Yes. This can take a few minutes.' },
  'wsl-outdated': { actions: [{ kind: 'enable', label: 'Update WSL' }], running: 'Updating WSL. If Windows asks for permission, choose Yes. This can take a few minutes.' },
  'restart-pending': { actions: [{ kind: 'restart', label: 'Restart now' }], running: 'Restarting Windows. Tavrel opens again after you sign in.' },
  'rosetta-missing': {
    actions: [{ kind: 'enable', label: 'Install Rosetta' }, { kind: 'decline', label: 'Continue without Rosetta' }],
    running: 'Installing Rosetta. This can take a few minutes.',
  },
  'windows-on-arm': { actions: [{ kind: 'download', label: 'Download for Windows on ARM' }], running: '' },
  'virtualization-disabled': { actions: [], running: '' },
  'windows-update': { actions: [], running: '' },
  'podman-missing': { actions: [], running: '' },
  'podman-outdated': { actions: [], running: '' },
  'slirp4netns-missing': { actions: [], running: '' },
  'pasta-missing': { actions: [], running: '' },
  'tun-unavailable': { actions: [], running: '' },
  'uidmap-missing': { actions: [], running: '' },
};

export interface Prerequisite {
  requirement: Requirement;
  userMessage: string;
}

// The prerequisite a setup result asks for; none for any other requirement.
export function prerequisiteOf(result: unknown): Prerequisite | undefined {
  const r = plain(result);
  const req = typeof r.requirement === 'string' ? r.requirement : '';
  if (!(REQUIREMENTS as readonly string[]).includes(req)) return undefined;
  return { requirement: req as Requirement, userMessage: typeof r.userMessage === 'string' ? r.userMessage : '' };
}

export const actionsFor = (p: Prerequisite) => ACTIONS[p.requirement];

// The notice of a finished setup: its advice, its message, or the default.
export function setupNotice(result: unknown): string {
  const r = plain(result);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  if (r.success === true) return text(r.advice) || text(r.userMessage) || 'Local runtime is ready.';
  return text(r.userMessage) || 'Local runtime setup could not finish.';
}

export const prerequisite = signal<Prerequisite | undefined>(undefined);
const running = signal<ActionKind | undefined>(undefined);

// What the launch does around a prerequisite's actions (set by the launch
// at the page's start): keep a failed launch across a restart, drop it when
// the restart request fails, and retry a failed launch once the runtime is
// ready.
export interface LaunchHooks {
  keepForRestart(): void;
  forgetForRestart(): void;
  retryFailed(): void;
}
let launchHooks: LaunchHooks | undefined;
export function setLaunchHooks(hooks: LaunchHooks): void {
  launchHooks = hooks;
}

async function afterResult(result: unknown): Promise<void> {
  const next = prerequisiteOf(result);
  prerequisite.value = next;
  if (!next) {
    const r = plain(result);
    if (r.success === true) {
      showNotice(setupNotice(result));
      resumeDownloads();
    } else showError(setupNotice(result));
  }
  await loadState();
  if (!next && plain(result).success === true) launchHooks?.retryFailed();
}

async function runAction(kind: ActionKind): Promise<void> {
  const app = selectedCapsuleId.value;
  if (kind === 'download') {
    await call('OpenWindowsOnARMDownload').catch(showError);
    return;
  }
  const name: Busy = kind === 'enable' ? 'enabling-prerequisite' : kind === 'decline' ? 'declining-prerequisite' : 'restarting-for-prerequisite';
  running.value = kind;
  try {
    if (kind === 'restart') {
      launchHooks?.keepForRestart();
      const done = await runBusy(name, async () => (await call('RestartForRuntimePrerequisite'), true));
      if (done) showNotice('Windows is restarting. Tavrel opens again after you sign in.');
      else launchHooks?.forgetForRestart();
      return;
    }
    const result = await runBusy(name, () => call(kind === 'enable' ? 'EnableRuntimePrerequisite' : 'DeclineRuntimePrerequisite', app));
    if (result !== undefined) await afterResult(result);
  } finally {
    running.value = undefined;
  }
}

export async function prepareRuntime(): Promise<void> {
  const result = await runBusy('setting-up', () => call('SetupRuntime', selectedCapsuleId.value, 'managed'));
  if (result !== undefined) await afterResult(result);
}

export function PrerequisitePanel() {
  const p = prerequisite.value;
  if (!p) return null;
  const { actions, running: text } = actionsFor(p);
  const active = running.value;
  return (
    <div class="prerequisite-panel" role="region" aria-label="What this computer needs" data-testid="prerequisite-panel">
      {p.userMessage && <p>{p.userMessage}</p>}
      {active && text && <p class="status-detail">{text}</p>}
      {actions.length > 0 && (
        <div class="button-row">
          {actions.map((a, i) => (
            <button key={a.kind} type="button" class={`button ${i === 0 ? 'primary' : ''}`} aria-busy={active === a.kind} disabled={!!active || busy.value !== 'idle'} onClick={() => runAction(a.kind)}>
              {a.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
