// The bar across the top: the home tab, one tab per running app and the tab
// of a launching one, and the settings button.
import { AlertTriangle, Ellipsis, Loader2, Settings as SettingsIcon, X } from 'lucide-preact';
import { appState, busy, HOME_TAB, view } from '../state/store';
import { openSettings, returnFocusToApp } from '../state/navigation';
import { Menu, type MenuEntry } from '../ui/Menu';
import { launchProgress, tabBarTitle } from './openTabs';
import { AppIcon } from '../ui/AppIcon';
import { launchState } from '../state/launch/state';
import { appMeasures, measureTick } from '../state/launch/measures';
import { saveRestorePoint, selectProject } from '../state/projects';
import { runningSessions, savingSessions } from '../state/sessions';
import { appTabs, canRestart, chooseTab, closeTab, currentTabKey, openSendFile, restartSession, type AppTab } from '../state/tabs';

function tabMenu(t: AppTab): MenuEntry[] {
  const h = t.handle;
  const project = h ? appState.value?.projects.find((p) => p.id === h.projectId) : undefined;
  const l = launchState.value;
  const launching = !!h && l.active && l.sessionId === h.sessionId;
  const others = runningSessions.value.length > 1;
  const asks = !h?.savesOnClose;
  return [
    {
      kind: 'item',
      label: 'Show project in Tavrel',
      disabled: !project,
      onSelect: () => {
        if (!project) return;
        selectProject(project.id);
        chooseTab(HOME_TAB);
      },
    },
    {
      kind: 'item',
      label: 'Save a restore point',
      disabled: !project || busy.value === 'snapshotting',
      onSelect: () => project && void saveRestorePoint(project),
    },
    {
      kind: 'item',
      label: 'Send a file to…',
      disabled: !h || !others || launching,
      title: !others ? 'Open another app to send it a file' : undefined,
      onSelect: () => h && void openSendFile(h.sessionId),
    },
    { kind: 'separator' },
    {
      kind: 'item',
      label: asks ? 'Restart…' : 'Restart',
      disabled: !h || !canRestart(h.sessionId),
      onSelect: () => h && void restartSession(h.sessionId),
    },
    { kind: 'item', label: asks ? 'Close…' : 'Close', onSelect: () => void closeTab(t.key) },
  ];
}

function AppTabView({ t, current }: { t: AppTab; current: boolean }) {
  const saving = savingSessions.value.has(t.key);
  const l = launchState.value;
  const isLaunch = t.kind === 'launch' || (l.sessionId !== '' && l.sessionId === t.key);
  const failed = isLaunch && l.phase === 'failed';
  const launching = isLaunch && l.active;
  const capsuleId = t.handle?.capsuleId ?? l.capsuleId;
  const appId = appState.value?.catalog.capsules.find((c) => c.id === capsuleId)?.appId ?? '';
  const title = tabBarTitle(t.projectName, t.appName);
  // Finished stages, plus the fraction of a running download.
  void measureTick.value;
  const measure = launching ? appMeasures.value.get(capsuleId) : undefined;
  const fraction = measure && measure.totalBytes > 0 ? measure.doneBytes / measure.totalBytes : 0;
  const progress = launching ? launchProgress(l.phase, fraction) : 0;
  return (
    <div
      class={`tab app-tab${current ? ' current' : ''}${saving ? ' saving' : ''}`}
      role="presentation"
      data-testid="app-tab"
      data-tab-key={t.key}
      title={title}
      onContextMenu={(e) => {
        if (saving) return;
        e.preventDefault();
        (e.currentTarget as HTMLElement).querySelector<HTMLButtonElement>('.tab-menu-button')?.click();
      }}
    >
      <button type="button" role="tab" class="tab-choose" aria-selected={current} onClick={() => chooseTab(t.key)}>
        {saving ? <Loader2 size={16} class="spin" aria-hidden="true" /> : <AppIcon appId={appId} size={16} />}
        <span class="tab-title">{t.projectName}</span>
        {saving && <span class="tab-note">Saving…</span>}
        {failed && (
          <span class="tab-warning" title="Did not open">
            <AlertTriangle size={14} aria-label="Did not open" />
          </span>
        )}
      </button>
      {!saving && (
        <>
          <Menu label={`${t.projectName} actions`} trigger={<Ellipsis size={14} />} triggerClass="icon-button tab-menu-button" entries={tabMenu(t)} />
          <button type="button" class="icon-button tab-close" aria-label={`Close ${t.projectName}`} title={`Close ${t.projectName}`} onClick={() => void closeTab(t.key)}>
            <X size={14} />
          </button>
        </>
      )}
      {launching && <span class="tab-progress" style={{ width: `${Math.round(progress * 100)}%` }} aria-hidden="true" />}
    </div>
  );
}

export function TabBar() {
  const current = currentTabKey.value;
  const onHome = view.value !== 'settings' && current === HOME_TAB;
  return (
    <header class="tab-bar" data-tab-bar onClick={() => queueMicrotask(returnFocusToApp)}>
      <nav class="tabs" role="tablist" aria-label="Tavrel and open apps">
        <button
          type="button"
          role="tab"
          class="tab"
          aria-selected={onHome}
          title="Brannoc Tavrel"
          data-testid="home-tab"
          onClick={() => chooseTab(HOME_TAB)}
        >
          <img src="./logo.svg" alt="" />
          <span class="tab-title">Tavrel</span>
        </button>
        {appTabs.value.map((t) => (
          <AppTabView key={t.key} t={t} current={view.value === 'workspace' && current === t.key} />
        ))}
      </nav>
      <div class="bar-actions">
        <button
          type="button"
          class="icon-button"
          aria-label="Settings"
          title="Settings"
          aria-pressed={view.value === 'settings'}
          onClick={openSettings}
        >
          <SettingsIcon size={18} />
        </button>
      </div>
    </header>
  );
}
