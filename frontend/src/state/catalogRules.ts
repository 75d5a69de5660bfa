// The display rules of the catalog: the page shows every app by these,
// wherever it names or lists one. Names lose the maker's prefix, the apps
// of the table get its fixed line, and the table's apps come first in its
// order, the others after them in catalog order.
import { Capsule, Catalog } from '../bridge/records/catalog';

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

export const kindOf = (name: string): AppKind | undefined => APP_KINDS.find((k) => k.key === name.trim().toLowerCase());

// "Brannoc Paint" reads "Paint", and so does the built-in catalog's
// "Paint Tavrel"; a name that would be left empty stays.
export function shownName(displayName: string): string {
  const rest = displayName.replace(/^Brannoc\s+/, '').replace(/\s+Tavrel$/, '');
  return rest.trim() ? rest : displayName;
}

// One capsule as the page shows it: its name and line rewritten.
export function shownCapsule(capsule: Capsule): Capsule {
  const name = shownName(capsule.displayName || capsule.name);
  const kind = kindOf(name);
  return new Capsule({ ...capsule, displayName: name, description: kind?.description ?? capsule.description });
}

const rank = (c: Capsule) => {
  const kind = kindOf(c.displayName);
  return kind ? APP_KINDS.indexOf(kind) : APP_KINDS.length;
};

// The catalog as the page shows it.
export function shownCatalog(catalog: Catalog): Catalog {
  const shown = catalog.capsules.map(shownCapsule);
  const ordered = shown.map((c, i) => ({ c, i })).sort((x, y) => rank(x.c) - rank(y.c) || x.i - y.i).map((x) => x.c);
  return new Catalog({ ...catalog, capsules: ordered });
}
