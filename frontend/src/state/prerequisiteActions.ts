// The prerequisite's actions (enable, decline, restart, download) and the
// runtime's setup from the settings.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { runBusy } from './busy';
import { showError, showNotice } from './messages';
import { loadState } from './appState';
import { readRuntimeStatus } from './runtimeStatus';
import { selectedCapsuleId, type Busy } from './store';
import { resumeDownloads } from './downloads';
import { prerequisite, prerequisiteOf, setupNotice, type ActionKind } from './prerequisites';
export const runningAction = signal<ActionKind | undefined>(undefined);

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
  await readRuntimeStatus(selectedCapsuleId.value);
  if (!next && plain(result).success === true) launchHooks?.retryFailed();
}

export async function runAction(kind: ActionKind): Promise<void> {
  const app = selectedCapsuleId.value;
  if (kind === 'download') {
    await call('OpenWindowsOnARMDownload').catch(showError);
    return;
  }
  const name: Busy = kind === 'enable' ? 'enabling-prerequisite' : kind === 'decline' ? 'declining-prerequisite' : 'restarting-for-prerequisite';
  runningAction.value = kind;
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
    runningAction.value = undefined;
  }
}

export async function prepareRuntime(): Promise<void> {
  const result = await runBusy('setting-up', () => call('SetupRuntime', selectedCapsuleId.value, 'managed'));
  if (result !== undefined) await afterResult(result);
}
