// The bar across the top: the home tab, one tab per running app, and the
// window's menu.
import { Ellipsis, House, Settings as SettingsIcon, AppWindow } from 'lucide-preact';
import { appState, currentTab, HOME_TAB, view } from './store';
import { openSettings, returnFocusToApp, showTab } from './navigation';
import { Menu } from './Menu';
import { tabTitle } from './openTabs';

export function TabBar() {
  const state = appState.value;
  const sessions = state?.activeSessions ?? [];
  const projectName = (id: string) => state?.projects.find((p) => p.id === id)?.name || 'Project';
  const appName = (id: string) => state?.catalog.capsules.find((c) => c.id === id)?.name || id;
  const onHome = view.value !== 'settings' && currentTab.value === HOME_TAB;
  return (
    <header class="tab-bar" data-tab-bar onClick={() => queueMicrotask(returnFocusToApp)}>
      <nav class="tabs" role="tablist" aria-label="Open tabs">
        <button
          type="button"
          role="tab"
          class="tab"
          aria-selected={onHome}
          data-testid="home-tab"
          onClick={() => showTab(HOME_TAB)}
        >
          <img src="./logo.svg" alt="" />
          <span class="tab-title">Tavrel</span>
        </button>
        {sessions.map((h) => {
          const title = tabTitle(projectName(h.projectId), appName(h.capsuleId));
          return (
            <button
              key={h.sessionId}
              type="button"
              role="tab"
              class="tab"
              aria-selected={view.value === 'workspace' && currentTab.value === h.sessionId}
              title={title}
              onClick={() => showTab(h.sessionId)}
            >
              <AppWindow size={16} aria-hidden="true" />
              <span class="tab-title">{title}</span>
            </button>
          );
        })}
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
        <Menu
          label="Tavrel menu"
          trigger={<Ellipsis size={18} />}
          entries={[
            { kind: 'item', label: 'Home', icon: <House size={16} aria-hidden="true" />, onSelect: () => showTab(HOME_TAB) },
            { kind: 'item', label: 'Settings', icon: <SettingsIcon size={16} aria-hidden="true" />, onSelect: openSettings },
          ]}
        />
      </div>
    </header>
  );
}
