// The launch of an app as the rest of the page sees it: its state, what it
// was asked for, and the offer of the version a project last used.
import { computed, signal } from '@preact/signals';
import { busy } from '../store';
import type { Prerequisite } from '../prerequisites';
import { StageTimer } from './progress';

export interface LaunchState {
  active: boolean;
  phase: string;
  detail: string;
  launchId: string;
  projectId: string;
  capsuleId: string;
  sessionId: string;
  traceAreaPath: string;
  startedAt: number;
  stoppedAt: string;
  state: Record<string, unknown>;
  error: string;
  events: string[];
}

export function idleLaunch(): LaunchState {
  return {
    active: false, phase: 'idle', detail: '', launchId: '', projectId: '', capsuleId: '', sessionId: '',
    traceAreaPath: '', startedAt: 0, stoppedAt: '', state: {}, error: '', events: [],
  };
}

export const launchState = signal<LaunchState>(idleLaunch());

// A launch runs from its start until its app is ready (or it fails or is
// cancelled): every control that opens an app waits meanwhile, since the
// page runs one launch at a time.
export const launchStarting = computed(() => busy.value === 'starting' || launchState.value.active);

// The tab key of the launch screen while it is shown in the workspace area.
export const LAUNCH_TAB = 'launch';
export const LAUNCH_LIMIT_MS = 300_000;

// What the running (or last) launch was asked for, kept for retry.
export interface LaunchContext {
  projectId: string;
  restoreSnapshotId: string;
  restoreLabel: string;
  requestedDocument: string;
  startingFiles: string[];
  packagePolicy: string;
  launchId: string;
  capsuleId: string;
  appName: string;
  traceAreaPath: string;
  startedAt: number;
  sessionId: string;
  startedAhead: boolean;
}

export const launchContext = signal<LaunchContext | undefined>(undefined);
// The unmet host requirement a failed launch stopped on, for its screen.
export const launchRequirement = signal<Prerequisite | undefined>(undefined);
// The picture of the app a restart shows behind the launch screen.
export const launchPicture = signal('');

// Launches the user cancelled, by launch id.
export const cancelled = new Set<string>();
export const isCancelled = (launchId: string) => cancelled.has(launchId);

const timingStorage = () => {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
};
export const stageTimer = new StageTimer(timingStorage);

// Downloads the user stopped, so a cancelled launch does not report them.
export const stoppedDownloads = new Set<string>();

export interface RememberedOffer {
  projectId: string;
  label: string;
}

export const rememberedOffer = signal<RememberedOffer | undefined>(undefined);
