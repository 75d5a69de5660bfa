// The update and notice state the page keeps: the required update the
// server asked for, restarting into a ready update, and the checks that keep
// the update and the server's notices fresh.
import { signal } from '@preact/signals';
import { appState, errorLine } from './store';
import { showError } from './messages';
import { checkNotices } from './notices';
import { CLOSE_APPS_FIRST, updates } from './updates';
import { runningSessions } from './sessions';

// Set once the server refused this version as too old.
export const requiredUpdate = signal<{ minimumVersion: string } | undefined>(undefined);

const appsOpen = () => runningSessions.value.length > 0;

export async function restartToUpdate(): Promise<void> {
  const problem = await updates.install(appsOpen());
  if (problem) showError(problem);
}

// The "close your apps" line goes once no app is open.
export function clearCloseAppsLine(): void {
  if (!appsOpen() && errorLine.value === CLOSE_APPS_FIRST) errorLine.value = '';
}

const SIX_HOURS = 6 * 60 * 60 * 1000;
const OFFLINE_RETRY_MS = 60_000;

// Checks at load and every six hours, and every minute while offline.
export function startUpdatesAndNotices(): void {
  void updates.check();
  void checkNotices();
  setInterval(() => {
    void updates.check();
    void checkNotices();
  }, SIX_HOURS);
  setInterval(() => {
    if (updates.state.value.status?.offline && updates.state.value.phase !== 'checking') void updates.check();
  }, OFFLINE_RETRY_MS);
  window.addEventListener('online', () => {
    if (updates.state.value.status?.offline) void updates.check();
  });
  appState.subscribe(() => clearCloseAppsLine());
}
