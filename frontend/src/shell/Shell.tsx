// The root of the window: the tab bar, the body with the app frames and the
// chosen view, the message lines and the modal dialogs.
import { useEffect } from 'preact/hooks';
import { appState, appearance, busy, currentTab, HOME_TAB, theme, view } from './store';
import { TabBar } from './TabBar';
import { MessageLines } from './MessageLines';
import { ConfirmDialog, NameTakenDialog } from './Questions';
import { HomeView } from '../home/HomeView';
import { SettingsView } from '../settings/SettingsView';
import { WorkspaceFrames } from '../workspace/WorkspaceFrames';
import { LAUNCH_TAB, LaunchScreen } from '../launch';
import { openTabs, TabReporter } from './openTabs';
import { Banners, BlockingNotice, RequiredUpdateScreen } from '../banners/Banners';
import { WelcomeDialog } from '../settings/WelcomeDialog';
import { loadAccount } from '../settings/AccountPanel';

const tabReporter = new TabReporter();

export function Shell() {
  const state = appState.value;
  const tabs = openTabs(
    (state?.activeSessions ?? []).map((h) => ({
      key: h.sessionId,
      projectName: state?.projects.find((p) => p.id === h.projectId)?.name || 'Project',
      appName: state?.catalog.capsules.find((c) => c.id === h.capsuleId)?.name || h.capsuleId,
    })),
    undefined,
    view.value === 'workspace' ? currentTab.value : HOME_TAB,
  );
  useEffect(() => {
    if (state) tabReporter.report(tabs);
  });

  return (
    <div class="app-shell" data-appearance={appearance.value} data-capsule-theme={theme.value} data-busy={busy.value}>
      <TabBar />
      <Banners />
      <main class="shell-body">
        {busy.value !== 'idle' && <div class="busy-bar" role="progressbar" aria-label="Tavrel is working" />}
        <WorkspaceFrames />
        {view.value === 'settings' ? <SettingsView /> : currentTab.value === HOME_TAB ? <HomeView /> : currentTab.value === LAUNCH_TAB ? <LaunchScreen /> : null}
        <MessageLines />
      </main>
      <ConfirmDialog />
      <NameTakenDialog />
      <WelcomeDialog />
      <BlockingNotice />
      <RequiredUpdateScreen onCheckAgain={loadAccount} />
    </div>
  );
}
