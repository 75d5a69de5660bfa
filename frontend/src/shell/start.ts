// The page's start, once after the first drawing.
import { call } from '../bridge/transport';
import { startEvents } from '../bridge/events';
import { listenForPageErrors } from '../ui/errors';
import { listenToKeys } from './keyboard';
import { listenToPageEvents } from '../state/pageEvents';
import { loadState } from '../state/appState';
import { appVersion, prefersDark } from '../state/store';
import { DARK_QUERY } from '../state/appearance';
import { startUpdatesAndNotices } from '../state/banners';
import { startRemoteAccess } from '../state/remoteAccess';
import { loadWelcome, refreshWelcome } from '../state/welcome';
import { queueWaitingApps, startDownloads } from '../state/downloads';
import { startLaunch } from '../state/launch/watchers';
import { startDesktopOpens } from '../state/desktopOpens';
import { startTabs } from '../state/tabs';
import { listenToFrames } from '../state/frames';
import { startFileDialogs } from '../state/fileDialogs';
import { listenForDrops } from './drops';
import { startAccount } from '../state/account';
import { runtimeResources } from '../state/runtimeResources';
import { fitWindowToScreen } from './fitWindow';

export function followColourScheme(): void {
  const query = window.matchMedia?.(DARK_QUERY);
  if (!query) return;
  prefersDark.value = query.matches;
  query.addEventListener('change', (e) => (prefersDark.value = e.matches));
}

export function startPage(): void {
  listenForPageErrors();
  followColourScheme();
  void loadState().then(queueWaitingApps);
  void fitWindowToScreen();
  listenToPageEvents();
  startTabs();
  listenToFrames();
  startFileDialogs();
  listenForDrops();
  startEvents();
  listenToKeys();
  startUpdatesAndNotices();
  startRemoteAccess();
  startDownloads();
  startLaunch();
  startDesktopOpens();
  void loadWelcome();
  window.addEventListener('focus', () => void refreshWelcome());
  startAccount();
  call('GetRuntimeResources')
    .then((r) => (runtimeResources.value = r && typeof r === 'object' ? (r as Record<string, unknown>) : undefined))
    .catch((e) => console.warn('Tavrel could not read the runtime resources', e));
  call<string>('AppVersion')
    .then((v) => (appVersion.value = typeof v === 'string' ? v : ''))
    .catch((e) => console.warn('Tavrel could not read its version', e));
}
