// Where a menu's pop-over goes: below its trigger, or above it when fewer
// than 240 pixels remain below and more room is above; 6 pixels from the
// trigger and at least 12 from the window's edges.
export const MENU_GAP = 6;
export const MENU_EDGE = 12;
export const MENU_MIN_BELOW = 240;

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface Placement {
  side: 'below' | 'above';
  top?: number; // for "below"
  bottom?: number; // for "above", from the window's bottom edge
  left: number;
  maxHeight: number;
}

export function placeMenu(trigger: Rect, menuWidth: number, viewWidth: number, viewHeight: number): Placement {
  const below = viewHeight - trigger.bottom - MENU_GAP - MENU_EDGE;
  const above = trigger.top - MENU_GAP - MENU_EDGE;
  const left = Math.max(MENU_EDGE, Math.min(trigger.left, viewWidth - MENU_EDGE - menuWidth));
  if (below < MENU_MIN_BELOW && above > below)
    return { side: 'above', bottom: viewHeight - trigger.top + MENU_GAP, left, maxHeight: Math.max(0, above) };
  return { side: 'below', top: trigger.bottom + MENU_GAP, left, maxHeight: Math.max(0, below) };
}
