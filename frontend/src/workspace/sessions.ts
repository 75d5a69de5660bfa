// The open apps as the page holds them: the running sessions in the order
// they were opened and the one on screen. The tabs, the frames and the
// launch all read and change them through these functions.
import { signal } from '@preact/signals';
import type { Handle } from '../bridge/records/session';

export const runningSessions = signal<Handle[]>([]);
// The app tab on screen, or '' for none.
export const shownSessionId = signal('');

// Adds a session, replacing one with the same id.
export function addRunningSession(handle: Handle): void {
  runningSessions.value = [...runningSessions.value.filter((h) => h.sessionId !== handle.sessionId), handle];
}

export function removeRunningSession(sessionId: string): void {
  runningSessions.value = runningSessions.value.filter((h) => h.sessionId !== sessionId);
  if (shownSessionId.value === sessionId) shownSessionId.value = '';
}

export function showSession(sessionId: string): void {
  shownSessionId.value = sessionId;
}

export interface PageStopOptions {
  // Close with saving (the app is asked to save first).
  save: boolean;
}

// The page's ordinary stop of an open app. The tabs replace this body with
// the full close handling; callers keep this signature.
export async function stopSessionFromPage(sessionId: string, _options: PageStopOptions): Promise<void> {
  removeRunningSession(sessionId);
}
