// Keys that reach the page while an app is on screen were meant for the app:
// they are reported, and the app's frame takes the keyboard back.
import type { KeyLike } from '../state/shortcuts';

// Escape is the key for leaving Tavrel's own menus and dialogs: pressed
// with none open it is no key the app missed.
const NOT_STRAY = new Set(['Shift', 'Meta', 'Control', 'Alt', 'CapsLock', 'Fn', 'Tab', 'Escape']);

export type KeyPlace = 'page' | 'tab-bar' | 'frame' | 'control';

const PLACE_TEXT: Record<KeyPlace, string> = {
  page: "Tavrel's page itself",
  'tab-bar': "Tavrel's tab bar",
  frame: "the app's frame, which didn't take the key",
  control: "one of Tavrel's controls",
};

export function isStrayKey(e: KeyLike): boolean {
  return !e.ctrlKey && !e.metaKey && !NOT_STRAY.has(e.key);
}

export function strayKeyMessage(e: KeyLike, place: KeyPlace): string {
  let held = '';
  if (e.altKey) held += 'Option+';
  if (e.shiftKey) held += 'Shift+';
  const name = e.key.length === 1 ? 'a character key' : e.key;
  return `${held}${name} reached Tavrel's page while an app was on screen; the keyboard was on ${PLACE_TEXT[place]}`;
}
