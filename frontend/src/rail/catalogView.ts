// The catalog as the page shows it: names without the maker's prefix, a
// fixed line for each kind of app, the rail's order, and each app's mark
// and accent colour.
import type { Capsule } from '../bridge/records/catalog';
import { shownName } from '../state/format';

export { shownName };

export interface AppKind {
  key: string;
  description: string;
  mark: string;
  accent: string;
}

export const APP_KINDS: readonly AppKind[] = [
  { key: 'video', description: 'Editing on a timeline', mark: 'Vi', accent: '#ff8a5b' },
  { key: 'audio', description: 'Recording and mixing', mark: 'Au', accent: '#76cbd0' },
  { key: 'game', description: '2D and 3D games', mark: 'Ga', accent: '#8fcf62' },
  { key: '3d', description: 'Models and renders', mark: '3D', accent: '#ef7448' },
  { key: 'image', description: 'Photos and layers', mark: 'Im', accent: '#e4be43' },
  { key: 'paint', description: 'Digital painting', mark: 'Pa', accent: '#ef6f91' },
  { key: 'vector', description: 'Logos and drawings', mark: 'Ve', accent: '#49b6b0' },
  { key: 'doc', description: 'Letters and reports', mark: 'Do', accent: '#7f9ddd' },
  { key: 'sheet', description: 'Spreadsheets', mark: 'Sh', accent: '#78b979' },
  { key: 'slides', description: 'Presentations', mark: 'Sl', accent: '#df7e52' },
  { key: 'diagram', description: 'Diagrams and layouts', mark: 'Di', accent: '#67a9d5' },
];

export const GENERIC_ACCENT = '#8b7dff';

export const kindOf = (name: string): AppKind | undefined => APP_KINDS.find((k) => k.key === name.trim().toLowerCase());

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
