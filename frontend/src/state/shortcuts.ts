// The window's keyboard shortcuts (not on macOS).
export type ShortcutCommand =
  | { command: 'next-tab' }
  | { command: 'previous-tab' }
  | { command: 'open-project' }
  | { command: 'close-tab' }
  | { command: 'tab'; position: number };

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function shortcutFor(e: KeyLike, isMac: boolean): ShortcutCommand | undefined {
  if (isMac || !e.ctrlKey || e.altKey || e.metaKey) return undefined;
  if (e.key === 'Tab') return e.shiftKey ? { command: 'previous-tab' } : { command: 'next-tab' };
  if (e.shiftKey) return undefined;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 't') return { command: 'open-project' };
  if (key === 'w') return { command: 'close-tab' };
  if (/^[1-9]$/.test(key)) return { command: 'tab', position: Number(key) };
  return undefined;
}

// The tab that a command moves to, as an index into `count` tabs (the home
// tab first), or nothing when it moves nowhere.
export function tabIndexFor(cmd: ShortcutCommand, current: number, count: number): number | undefined {
  if (count === 0) return undefined;
  switch (cmd.command) {
    case 'next-tab':
      return (current + 1) % count;
    case 'previous-tab':
      return (current - 1 + count) % count;
    case 'tab':
      return cmd.position <= count ? cmd.position - 1 : undefined;
    default:
      return undefined;
  }
}

export const isMacPlatform = (): boolean =>
  typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
