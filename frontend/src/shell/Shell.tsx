// The root of the window: the tab bar, the body with the app frames and the
// chosen view, the message lines and the modal dialogs.
import { useEffect } from 'preact/hooks';
import { appState, appearance, busy, HOME_TAB, theme, view } from '../state/store';
import { TabBar } from './TabBar';
import { ConfirmDialog, NameTakenDialog } from './Questions';
import { FileChooserDialog } from './FileChooser';
import { FileOfferDialog } from './FileOfferDialog';
import { HomeView } from '../home';
import { SettingsView, WelcomeDialog } from '../settings';
import { SendFileDialog, WorkspaceFrames } from '../tabs';
import { appTabs, currentTabKey } from '../state/tabs';
import { openTabs, TabReporter } from './openTabs';
import { Banners, BlockingNotice, RequiredUpdateScreen } from '../banners';
import { MessageLines, NoticeLine } from './MessageLines';
import { account, loadAccount } from '../state/account';

const tabReporter = new TabReporter();

export function Shell() {
  const state = appState.value;
  const all = appTabs.value;
  const current = currentTabKey.value;
  const tabs = openTabs(
    all.filter((t) => t.kind === 'session'),
    all.find((t) => t.kind === 'launch'),
    current,
  );
  useEffect(() => {
    if (state) tabReporter.report(tabs);
  });

  return (
    <div class="app-shell" data-appearance={appearance.value} data-capsule-theme={theme.value} data-busy={busy.value}>
      <TabBar />
      {/* The alert stack under the tab bar; empty, its style hides it. */}
      <div class="banner-stack" data-testid="banners">
        <MessageLines />
        <Banners />
      </div>
      <main class="shell-body">
        {busy.value !== 'idle' && <div class="busy-bar" role="progressbar" aria-label="Tavrel is working" />}
        <WorkspaceFrames />
        {view.value === 'settings' ? <SettingsView /> : current === HOME_TAB ? <HomeView /> : null}
        <NoticeLine />
      </main>
      <SendFileDialog />
      <FileChooserDialog />
      <FileOfferDialog />
      <ConfirmDialog />
      <NameTakenDialog />
      <WelcomeDialog />
      <BlockingNotice />
      <RequiredUpdateScreen onCheckAgain={loadAccount} checkingAgain={account.value.phase === 'loading'} />
    </div>
  );
}
