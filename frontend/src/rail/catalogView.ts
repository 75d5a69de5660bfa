// How an app shows in the rail and on the launch screen: the catalog's
// display rules (state/catalogRules), with each app's mark and accent
// colour.
import type { Capsule } from '../bridge/records/catalog';
import { APP_KINDS, kindOf, shownName, type AppKind } from '../state/catalogRules';

export { shownName };

export const GENERIC_ACCENT = '#8b7dff';

export function markOf(name: string): string {
  const kind = kindOf(name);
  if (kind) return kind.mark;
  const letters = name.trim().slice(0, 2);
  return letters.charAt(0).toUpperCase() + letters.slice(1);
}

export interface ShownApp {
  capsule: Capsule;
  id: string;
  name: string;
  description: string;
  kind?: AppKind;
  mark: string;
  accent: string;
}

export function shownApp(capsule: Capsule): ShownApp {
  const name = shownName(capsule.displayName || capsule.name);
  const kind = kindOf(name);
  return {
    capsule,
    id: capsule.id,
    name,
    description: kind?.description ?? capsule.description,
    kind,
    mark: markOf(name),
    accent: kind?.accent ?? GENERIC_ACCENT,
  };
}

// The catalog in the rail's order: the apps of the table in its order, then
// the others in catalog order.
export function shownCatalog(capsules: Capsule[]): ShownApp[] {
  const shown = capsules.map(shownApp);
  const rank = (a: ShownApp) => (a.kind ? APP_KINDS.indexOf(a.kind) : APP_KINDS.length);
  return shown.map((a, i) => ({ a, i })).sort((x, y) => rank(x.a) - rank(y.a) || x.i - y.i).map((x) => x.a);
}
