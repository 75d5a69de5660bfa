// Moving between the home view, app tabs and settings, and the commands
// of the keyboard shortcuts.
import { currentTab, HOME_TAB, view, viewBeforeSettings, openOverlays } from './store';
import { tabIndexFor, type ShortcutCommand } from './shortcuts';

// The tab keys in the tab bar's order and the current one, and what choosing
// one does beyond showing it; the tabs set them.
let tabs: { keys: () => string[]; current: () => string; choose: (key: string) => void } = {
  keys: () => [HOME_TAB],
  current: () => currentTab.value,
  choose: (key) => showTab(key),
};
export function setTabs(t: typeof tabs): void {
  tabs = t;
}
export const tabKeys = () => tabs.keys();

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
  if (cmd.command === 'open-project') return tabs.choose(HOME_TAB);
  const current = tabs.current();
  if (cmd.command === 'close-tab') {
    if (current !== HOME_TAB) closeTabHandler(current);
    return;
  }
  const keys = tabKeys();
  const index = tabIndexFor(cmd, Math.max(0, keys.indexOf(current)), keys.length);
  if (index !== undefined) tabs.choose(keys[index]);
}

// ---- Focus ----

export const frameFor = (key: string): HTMLIFrameElement | null =>
  document.querySelector<HTMLIFrameElement>(`iframe.workspace-frame[data-session-id="${CSS.escape(key)}"]`);

export function focusCurrentFrame(): void {
  if (view.value !== 'workspace') return;
  frameFor(tabs.current())?.focus();
}

function blurFrames(): void {
  const active = document.activeElement;
  if (active instanceof HTMLIFrameElement && active.dataset.sessionId) active.blur();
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
