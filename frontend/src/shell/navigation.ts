// Moving between the home view, app tabs and settings, and the commands
// of the keyboard shortcuts.
import { currentTab, HOME_TAB, appState, view, viewBeforeSettings, openOverlays } from './store';
import { tabIndexFor, type ShortcutCommand } from './shortcuts';

// The tab keys in the tab bar's order: the home tab, then the running apps.
export function tabKeys(): string[] {
  return [HOME_TAB, ...(appState.value?.activeSessions.map((h) => h.sessionId) ?? [])];
}

export function showTab(key: string): void {
  currentTab.value = key;
  view.value = key === HOME_TAB ? 'launcher' : 'workspace';
  if (key !== HOME_TAB) queueMicrotask(focusCurrentFrame);
  else blurFrames();
}

export function openSettings(): void {
  if (view.value !== 'settings') viewBeforeSettings.value = view.value;
  view.value = 'settings';
  blurFrames();
}

export function closeSettings(): void {
  const back = viewBeforeSettings.value;
  view.value = back === 'workspace' && currentTab.value === HOME_TAB ? 'launcher' : back;
  if (view.value === 'workspace') queueMicrotask(focusCurrentFrame);
}

// What closing a tab does belongs to the tabs' own handling, which sets it.
export let closeTabHandler: (key: string) => void = () => {};
export function setCloseTabHandler(h: (key: string) => void): void {
  closeTabHandler = h;
}

export function runShortcut(cmd: ShortcutCommand): void {
  if (cmd.command === 'open-project') return showTab(HOME_TAB);
  if (cmd.command === 'close-tab') {
    if (currentTab.value !== HOME_TAB) closeTabHandler(currentTab.value);
    return;
  }
  const keys = tabKeys();
  const index = tabIndexFor(cmd, Math.max(0, keys.indexOf(currentTab.value)), keys.length);
  if (index !== undefined) showTab(keys[index]);
}

// ---- Focus ----

export const frameFor = (key: string): HTMLIFrameElement | null =>
  document.querySelector<HTMLIFrameElement>(`iframe[data-session-frame="${CSS.escape(key)}"]`);

export function focusCurrentFrame(): void {
  if (view.value !== 'workspace') return;
  frameFor(currentTab.value)?.focus();
}

function blurFrames(): void {
  const active = document.activeElement;
  if (active instanceof HTMLIFrameElement && active.dataset.sessionFrame) active.blur();
}

const inTabBar = (el: Element | null) => !!el?.closest('[data-tab-bar]');

// After a click on the tab bar and after a dialog closes, the app on screen
// takes the keyboard back, unless a menu or dialog is open or the keyboard
// is on another control outside the tab bar.
export function returnFocusToApp(): void {
  if (openOverlays.value > 0) return;
  const active = document.activeElement;
  const onOtherControl = active && active !== document.body && !inTabBar(active) && !(active instanceof HTMLIFrameElement);
  if (onOtherControl) return;
  focusCurrentFrame();
}
