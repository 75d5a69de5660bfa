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

export function loadState(): Promise<void> {
  return runBusy('loading', async () => {
    const asked = askState();
    const state = new AppState(await call('GetAppState'));
    if (!showState(asked, state)) return;
    keptApps.value = texts(await call('KeptApps'));
    mergeRunningSessions(state.activeSessions);
    const pick = chooseSelection(state, { tab: shownSessionId.value, projectId: selectedProjectId.value }, runningSessions.value);
    if (pick.tab !== HOME_TAB) showSession(pick.tab);
    if (pick.tab !== HOME_TAB || !currentTab.value.startsWith('launch')) currentTab.value = pick.tab;
    selectedProjectId.value = pick.projectId;
    selectedCapsuleId.value = pick.capsuleId;
    if (pick.tab !== HOME_TAB) {
      if (view.value === 'launcher') view.value = 'workspace';
    } else if (view.value === 'workspace') view.value = 'launcher';
    // The AI connection shows where its own view asks for it; its failure
    // does not make the state unreadable.
    agentConnection.value = await call('CheckAgentConnection').catch((e: unknown) => {
      console.warn('Tavrel could not check the AI connection', e);
      return undefined;
    });
    if (pick.tab !== HOME_TAB) await listWorkspaceFiles(pick.tab);
  }).then(() => undefined);
}
