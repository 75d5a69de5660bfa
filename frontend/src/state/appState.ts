// Loading the window's state: at start and after the settings are saved.
import { call } from '../bridge/transport';
import { AppState } from '../bridge/records/service';
import { FileEntry } from '../bridge/records/session';
import { listOf, texts } from '../bridge/records/record';
import type { Handle } from '../bridge/records/session';
import { runBusy } from './busy';
import {
  agentConnection, askState, currentTab, HOME_TAB, keptApps, selectedCapsuleId, selectedProjectId, showState, view,
  workspaceFiles,
} from './store';
import { mergeRunningSessions, runningSessions, showSession, shownSessionId } from './sessions';

// Which tab, project and app the loaded state shows, from what was shown
// before: the app shown before while it runs, else the first running one.
export function chooseSelection(
  state: AppState,
  before: { tab: string; projectId: string },
  sessions: Handle[] = state.activeSessions,
): { tab: string; projectId: string; capsuleId: string } {
  const shown = sessions.find((h) => h.sessionId === before.tab) ?? sessions[0];
  if (shown) return { tab: shown.sessionId, projectId: shown.projectId, capsuleId: shown.capsuleId };
  const project = state.projects.find((p) => p.id === before.projectId) ?? state.projects[0];
  const capsuleId = project?.capsuleId || state.catalog.capsules[0]?.id || '';
  return { tab: HOME_TAB, projectId: project?.id ?? '', capsuleId };
}

export async function listWorkspaceFiles(sessionId: string): Promise<void> {
  workspaceFiles.value = listOf(FileEntry, await call('ListFiles', sessionId));
}

// The page's first state read turns the view to a running app; later reads
// keep the tab, the view and the project the user chose, and only mend
// what the state no longer holds.
let firstShown = false;

export function loadState(): Promise<void> {
  return runBusy('loading', async () => {
    const asked = askState();
    const state = new AppState(await call('GetAppState'));
    if (!showState(asked, state)) return;
    keptApps.value = texts(await call('KeptApps'));
    mergeRunningSessions(state.activeSessions);
    const atStart = !firstShown;
    firstShown = true;
    const listed = atStart ? undefined : keptSelection(state);
    const pick = listed ?? chooseSelection(state, { tab: shownSessionId.value, projectId: selectedProjectId.value }, runningSessions.value);
    if (pick.tab !== HOME_TAB) showSession(pick.tab);
    const launchShown = currentTab.value.startsWith('launch');
    if (atStart || (view.value === 'workspace' && !launchShown)) {
      if (pick.tab !== HOME_TAB || !launchShown) currentTab.value = pick.tab;
      if (pick.tab !== HOME_TAB) {
        if (view.value === 'launcher') view.value = 'workspace';
      } else if (view.value === 'workspace') view.value = 'launcher';
    }
    selectedProjectId.value = pick.projectId;
    selectedCapsuleId.value = pick.capsuleId;
    // The AI connection shows where its own view asks for it; its failure
    // does not make the state unreadable.
    agentConnection.value = await call('CheckAgentConnection').catch((e: unknown) => {
      console.warn('Tavrel could not check the AI connection', e);
      return undefined;
    });
    if (atStart && pick.tab !== HOME_TAB) await listWorkspaceFiles(pick.tab);
  }).then(() => undefined);
}

// What a later read keeps: the app on screen while it still runs (else the
// first one that does, for a page showing an app), the chosen project while
// the state lists it (else the chosen app's first; none while none was
// chosen, so that an app page without projects stays so) and the chosen app.
export function keptSelection(state: AppState): { tab: string; projectId: string; capsuleId: string } {
  const sessions = runningSessions.value;
  const shown = sessions.find((h) => h.sessionId === shownSessionId.value);
  const tab = shown?.sessionId ?? (view.value === 'workspace' && sessions[0] ? sessions[0].sessionId : HOME_TAB);
  const chosen = selectedProjectId.value;
  const project = !chosen
    ? undefined
    : (state.projects.find((p) => p.id === chosen) ?? state.projects.find((p) => p.capsuleId === selectedCapsuleId.value));
  const known = (id: string) => !!id && state.catalog.capsules.some((c) => c.id === id);
  const capsuleId = known(selectedCapsuleId.value)
    ? selectedCapsuleId.value
    : project?.capsuleId || state.catalog.capsules[0]?.id || '';
  return { tab, projectId: project?.id ?? '', capsuleId };
}
