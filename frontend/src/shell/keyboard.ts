// Keys pressed on the page: shortcuts, and keys meant for the app on screen.
import { reporter } from '../ui/errors';
import { focusCurrentFrame, runShortcut } from '../state/navigation';
import { isMacPlatform, shortcutFor } from '../state/shortcuts';
import { isStrayKey, strayKeyMessage, type KeyPlace } from './strayKeys';
import { openOverlays, view } from '../state/store';

const TEXT_ENTRY = 'input, textarea, select, [contenteditable=""], [contenteditable="true"]';

// Where the keyboard was, or nothing when it was on a control that takes
// typing (the key was meant for Tavrel).
export function keyPlace(active: Element | null): KeyPlace | undefined {
  if (!active || active === document.body || active === document.documentElement) return 'page';
  if (active.matches(TEXT_ENTRY)) return undefined;
  if (active instanceof HTMLIFrameElement) return 'frame';
  if (active.closest('[data-tab-bar]')) return 'tab-bar';
  if (active.closest('[role="dialog"], [role="menu"]')) return undefined;
  return 'control';
}

export function onPageKeyDown(e: KeyboardEvent): void {
  const cmd = shortcutFor(e, isMacPlatform());
  if (cmd) {
    e.preventDefault();
    runShortcut(cmd);
    return;
  }
  if (view.value !== 'workspace' || openOverlays.value > 0 || !isStrayKey(e)) return;
  const place = keyPlace(document.activeElement);
  if (!place) return;
  reporter.report('keyboard', strayKeyMessage(e, place));
  focusCurrentFrame();
}

export function listenToKeys(target: Window = window): void {
  target.addEventListener('keydown', onPageKeyDown, true);
}
