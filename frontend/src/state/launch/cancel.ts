// Cancelling, retrying and closing the launch, and opening the version a
// project last used.
import { call } from '../../bridge/transport';
import { showError, showNotice } from '../messages';
import { holdBusy } from '../busy';
import { showTab } from '../navigation';
import { HOME_TAB } from '../store';
import { removeRunningSession, runningSessions, showSession, stopSessionFromPage } from '../sessions';
import { FAILED, IDLE } from './stages';
import { cancelled, idleLaunch, launchContext, launchRequirement, launchState, stageTimer } from './state';
import { launch, record } from './sequence';

function showSessionsOrLauncher(): void {
  const first = runningSessions.value[0];
  if (first) {
    showSession(first.sessionId);
    showTab(first.sessionId);
  } else showTab(HOME_TAB);
}

export function cancelLaunch(): void {
  const s = launchState.value;
  const ctx = launchContext.value;
  if (!s.launchId) return;
  cancelled.add(s.launchId);
  record('cancelled', 'cancelled', 'Launch was cancelled by the user.');
  stageTimer.stop();
  const sessionId = s.sessionId || ctx?.sessionId || '';
  if (sessionId && runningSessions.value.some((h) => h.sessionId === sessionId)) {
    // The page's ordinary stop records "stop-requested" itself.
    void stopSessionFromPage(sessionId, { save: false });
  } else if (s.phase === 'downloading-workspace') {
    showNotice(`${ctx?.appName || 'The app'} is still downloading. You can open it once it is here.`);
  }
  launchState.value = idleLaunch();
  launchRequirement.value = undefined;
  showSessionsOrLauncher();
}

export function retryLaunch(): void {
  const s = launchState.value;
  const ctx = launchContext.value;
  if (!ctx) return;
  const again = () =>
    launch(ctx.restoreSnapshotId, ctx.restoreLabel, ctx.projectId, {
      requestedDocument: ctx.requestedDocument,
      startingFiles: ctx.startingFiles,
      packagePolicy: ctx.packagePolicy,
    });
  const live = s.sessionId && runningSessions.value.some((h) => h.sessionId === s.sessionId) ? s.sessionId : '';
  if (!live) {
    void again();
    return;
  }
  record('shell', 'retry-requested', 'Launch retry requested.');
  void (async () => {
    const stopping = holdBusy('stopping');
    try {
      await call('StopSession', live);
    } catch (e) {
      // A second session of the project must not start beside the first.
      showError(e);
      return;
    } finally {
      stopping.release();
    }
    removeRunningSession(live);
    await launch(ctx.restoreSnapshotId, ctx.restoreLabel, ctx.projectId, {
      reopen: true,
      requestedDocument: ctx.requestedDocument,
      startingFiles: ctx.startingFiles,
      packagePolicy: ctx.packagePolicy,
    });
  })();
}

// The offer's button: the same launch with the project's remembered version.
export function openRememberedVersion(): void {
  const ctx = launchContext.value;
  if (!ctx) return;
  void launch(ctx.restoreSnapshotId, ctx.restoreLabel, ctx.projectId, {
    requestedDocument: ctx.requestedDocument,
    startingFiles: ctx.startingFiles,
    packagePolicy: 'remembered',
  });
}

export function closeLaunch(): void {
  const s = launchState.value;
  if (s.phase === FAILED) {
    launchState.value = idleLaunch();
    launchRequirement.value = undefined;
    showSessionsOrLauncher();
    return;
  }
  if (s.active) cancelLaunch();
  else if (s.phase !== IDLE) {
    launchState.value = idleLaunch();
    showSessionsOrLauncher();
  }
}
