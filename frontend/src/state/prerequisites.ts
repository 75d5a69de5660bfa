// What the managed runtime needs of this computer: the unmet requirement
// the runtime reports, the actions that fix each one and the setup's words.
import { signal } from '@preact/signals';
import { plain } from '../bridge/records/record';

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
