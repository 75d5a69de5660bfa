import { call } from '../bridge/transport';

export interface WindowSize {
  outerWidth: number;
  outerHeight: number;
  availWidth?: number;
  availHeight?: number;
}

// True when the window is larger than the screen's available area (and
// that area is known).
export function largerThanScreen(s: WindowSize): boolean {
  if (!s.availWidth || !s.availHeight) return false;
  return s.outerWidth > s.availWidth || s.outerHeight > s.availHeight;
}

// A window that would not fit the screen is maximised, so none of the page
// lies off screen.
export async function fitWindowToScreen(): Promise<void> {
  const size = {
    outerWidth: window.outerWidth,
    outerHeight: window.outerHeight,
    availWidth: window.screen?.availWidth,
    availHeight: window.screen?.availHeight,
  };
  if (!largerThanScreen(size)) return;
  try {
    await call('MaximiseWindow');
    console.info('Tavrel maximised its window to fit the screen');
  } catch (e) {
    console.warn('Tavrel could not maximise its window', e);
  }
}
