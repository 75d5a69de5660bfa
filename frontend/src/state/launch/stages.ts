// The stages a launch goes through, each a list of phases, and the words
// the launch screen shows for each phase.

export interface Stage {
  id: 'setup' | 'package' | 'application' | 'display';
  label: string;
  phases: readonly string[];
}

export const STAGES: readonly Stage[] = [
  { id: 'setup', label: 'Engine', phases: ['connecting-ai', 'preparing-runtime'] },
  { id: 'package', label: 'Download', phases: ['checking-package', 'downloading-workspace'] },
  { id: 'application', label: 'App', phases: ['starting-workspace', 'opening-workspace', 'loading-workspace-ui'] },
  { id: 'display', label: 'Display', phases: ['connecting-stream', 'waiting-for-first-frame'] },
];

export const READY = 'ready';
export const FAILED = 'failed';
export const IDLE = 'idle';

// The index of the phase's stage: 0 to 3, STAGES.length for "ready", -1
// for any other phase.
export function stageIndex(phase: string): number {
  if (phase === READY) return STAGES.length;
  return STAGES.findIndex((s) => s.phases.includes(phase));
}

export const isKnownPhase = (phase: string) => stageIndex(phase) >= 0;

export interface PhaseWords {
  app: string;
  // The engine itself downloads (its measure has begun).
  engineDownloading?: boolean;
  // The app's download size, when known and no download is measured yet.
  size?: string;
  restoreLabel?: string;
}

export function phaseHeading(phase: string): string {
  switch (phase) {
    case 'connecting-ai': return 'Setting up Tavrel AI';
    case 'preparing-runtime': return 'Starting the engine';
    case 'checking-package': return 'Checking the app';
    case 'downloading-workspace': return 'Downloading the app';
    case 'starting-workspace': return 'Starting the app';
    case 'opening-workspace': return 'Opening the app';
    case 'loading-workspace-ui': return 'Loading the app';
    case 'connecting-stream': return 'Preparing the display';
    case 'waiting-for-first-frame': return 'Showing the app';
    case READY: return 'Ready';
    default: return '';
  }
}

export function phaseDescription(phase: string, w: PhaseWords): string {
  const app = w.app || 'The app';
  switch (phase) {
    case 'connecting-ai': return `Getting Tavrel AI and ${app}'s download ready for this computer.`;
    case 'preparing-runtime':
      return w.engineDownloading
        ? "Setting up the engine Tavrel's apps run in. This happens the first time, and after some updates."
        : "Starting the engine Tavrel's apps run in on this computer. The first time, it sets itself up, which takes a few minutes.";
    case 'checking-package': return `Checking that ${app} is on this computer and up to date.`;
    case 'downloading-workspace':
      return w.size ? `${app} downloads once, about ${w.size}. Later opens skip this.` : `${app} downloads once. Later opens skip this.`;
    case 'starting-workspace':
      return w.restoreLabel ? `Starting ${app} from ${w.restoreLabel}.` : `Starting ${app} with your project's files.`;
    case 'opening-workspace': return `${app} is running. Opening its window here.`;
    case 'loading-workspace-ui': return `Loading ${app}'s tools and panels.`;
    case 'connecting-stream': return `Setting up the live picture of ${app} in this window.`;
    case 'waiting-for-first-frame': return `Waiting for ${app}'s first picture.`;
    case READY: return `${app} is ready.`;
    default: return '';
  }
}

export type StageState = 'ready' | 'working' | 'stopped' | 'waiting';

// The four stages' states for a phase; `failedIn` is the phase a failed
// launch stopped in.
export function stageStates(phase: string, failedIn = ''): StageState[] {
  if (phase === READY) return STAGES.map(() => 'ready');
  const at = stageIndex(phase === FAILED ? failedIn : phase);
  return STAGES.map((_, i) => (i < at ? 'ready' : i === at ? (phase === FAILED ? 'stopped' : 'working') : 'waiting'));
}

export function stageLabel(state: StageState, { failed = false, needsHost = false } = {}): string {
  switch (state) {
    case 'ready': return 'Done';
    case 'waiting': return failed ? '' : 'Waiting';
    case 'stopped': return needsHost ? 'Needs you' : 'Stopped';
    default: return '';
  }
}
