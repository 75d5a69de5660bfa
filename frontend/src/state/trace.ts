// Launch-trace events that the tabs and frames write about a session: its
// stop, its end on its own, its page opening early. They go into the trace
// of the launch that opened the session when there is one.
import { call } from '../bridge/transport';
import type { Handle } from '../bridge/records/session';
import { launchState } from './launch/state';
import { selectedProjectId } from './store';

export type TraceKind = 'shell' | 'phase' | 'ready' | 'error' | 'cancelled';

export function sessionEvent(
  h: Pick<Handle, 'sessionId' | 'projectId' | 'capsuleId'> | undefined,
  kind: TraceKind,
  phase: string,
  detail: string,
): Record<string, unknown> | undefined {
  const launch = launchState.value;
  // The launch's start is page time; a wall-clock start is taken as such.
  const now = launch.startedAt > 1e11 ? Date.now() : performance.now();
  const ofLaunch = !h || !launch.sessionId || launch.sessionId === h.sessionId;
  const projectId = h?.projectId || (ofLaunch ? launch.projectId : '') || selectedProjectId.value;
  const launchId = (ofLaunch ? launch.launchId : '') || h?.sessionId || '';
  if (!projectId || !launchId) return undefined;
  return {
    projectId,
    launchId,
    sessionId: h?.sessionId ?? '',
    capsuleId: h?.capsuleId || launch.capsuleId,
    source: kind === 'phase' || kind === 'ready' || kind === 'error' ? 'workspace-bridge' : 'tavrel-shell',
    kind,
    phase,
    detail,
    elapsedMs: ofLaunch && launch.startedAt > 0 ? Math.max(0, Math.round(now - launch.startedAt)) : 0,
  };
}

// Writes the event; a failure only reaches the console.
export function recordSessionEvent(
  h: Pick<Handle, 'sessionId' | 'projectId' | 'capsuleId'> | undefined,
  kind: TraceKind,
  phase: string,
  detail: string,
): void {
  const event = sessionEvent(h, kind, phase, detail);
  if (!event) return;
  call('RecordLaunchEvent', event).catch((e) => console.warn('launch trace was not recorded', e));
}
