// The launch of an app as the rest of the page sees it: its state and the
// entry points the frames and tabs call. The launch sequence fills these in;
// callers keep these signatures.
import { signal } from '@preact/signals';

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

// A launch-related message from a session's workspace frame ("phase",
// "ready" or "error"), with its source ("app-stream" or "workspace-bridge")
// and the workspace's last diagnostic state.
export interface WorkspaceLaunchMessage {
  type: 'phase' | 'ready' | 'error';
  phase?: string;
  detail?: string;
  source?: string;
  state?: Record<string, unknown>;
}

export function onWorkspaceLaunchMessage(_sessionId: string, _message: WorkspaceLaunchMessage): void {}

export interface LaunchOptions {
  reopen?: boolean;
  requestedDocument?: string;
  startingFiles?: string[];
  lastPicture?: { outcome: string; picture?: string };
  packagePolicy?: string;
}

// Opens the app of a project (or of the chosen app when no project is
// given), from a restore point when one is named.
export async function launch(
  _restoreId = '',
  _restoreLabel = '',
  _projectId?: string,
  _options: LaunchOptions = {},
): Promise<void> {}

export function cancelLaunch(): void {}
export function retryLaunch(): void {}
export function closeLaunch(): void {}
