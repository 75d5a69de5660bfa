// The showcase's texts and small rules: file order, action labels, the
// stem mixer's playback.
type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');

const ROLE_RANK: Record<string, number> = { final: 1, preview: 2, poster: 2, thumbnail: 2, source: 3 };
export function sortedFiles(files: Rec[], primaryId: string): Rec[] {
  const rank = (f: Rec) => (f.id === primaryId && primaryId ? 0 : (ROLE_RANK[str(f.role)] ?? 4));
  return files.map((f, i) => ({ f, i })).sort((a, b) => rank(a.f) - rank(b.f) || a.i - b.i).map((x) => x.f);
}

export const fileName = (f: Rec | undefined) => str(f?.label) || str(f?.path) || str(f?.id);

export function actionText(a: Rec, file: Rec | undefined, view: Rec | undefined, count: number): { label: string; title: string } {
  const viewName = str(view?.label) || str(view?.id);
  const path = str(file?.path);
  // The store names an unlabelled action by its type.
  const given = str(a.label) && a.label !== a.type ? str(a.label) : '';
  switch (a.type) {
    case 'focus-view':
      return { label: given || `Show ${viewName}`, title: `Show ${viewName}` };
    case 'open-app':
      return { label: given || `Open ${fileName(file)}`, title: `Open ${path}` };
    case 'remix':
      return { label: given || `Remix ${fileName(file)}`, title: `Remix ${path} into a new project` };
    case 'download-bundle':
      return { label: given || `Download ${count} files`, title: `Download ${count} showcase files` };
    default:
      return { label: given || `Download ${fileName(file)}`, title: `Download ${path}` };
  }
}

export interface Track {
  muted: boolean;
  solo: boolean;
  volumeDb: number;
}
// Whether a track plays muted, and at what gain (0 to 1).
export function trackPlayback(tracks: Track[], i: number): { muted: boolean; volume: number } {
  const anySolo = tracks.some((t) => t.solo);
  const t = tracks[i];
  return { muted: t.muted || (anySolo && !t.solo), volume: Math.min(1, Math.max(0, 10 ** (t.volumeDb / 20))) };
}

export function verificationText(v: Rec | undefined): string[] {
  if (!v) return [];
  const files = Array.isArray(v.files) ? (v.files as Rec[]) : [];
  const verified = files.filter((f) => f.verified).length;
  const first = files.find((f) => !f.verified && str(f.error));
  const head = str(v.summary) || (v.ok ? 'Showcase artifacts verified.' : 'Some showcase artifacts need attention.');
  const count = verified > 0 ? `${verified}/${files.length} files verified` : 'No files verified';
  return [head, `${count}${first ? ` · ${str(first.label) || str(first.path) || str(first.id)}: ${str(first.error)}` : ''}`];
}

// The pages and layers of a layered document, in manifest order, each with
// the line that gives its size and position.
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface LayeredEntry {
  key: string;
  kind: 'page' | 'layer';
  label: string;
  line: string;
  fileId: string;
  size?: { width: number; height: number };
  bounds?: Box;
}
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = (v: unknown) => (Array.isArray(v) ? (v as Rec[]).filter((x) => x !== null && typeof x === 'object') : []);

export function layeredEntries(view: Rec): LayeredEntry[] {
  const pages = list(view.pages).map((p, i): LayeredEntry => {
    const size = count(p.width) > 0 || count(p.height) > 0 ? { width: count(p.width), height: count(p.height) } : undefined;
    return { key: `page-${i}`, kind: 'page', label: str(p.label) || `Page ${i + 1}`, line: size ? `${size.width} x ${size.height}` : 'Size not given', fileId: str(p.fileId), size };
  });
  const layers = list(view.layers).map((l, i): LayeredEntry => {
    const b = (l.bounds ?? {}) as Rec;
    const bounds = { x: count(b.x), y: count(b.y), width: count(b.width), height: count(b.height) };
    const line = [`${bounds.x}, ${bounds.y}`, `${bounds.width} x ${bounds.height}`, l.locked === true ? 'Locked' : ''].filter(Boolean).join(' · ');
    return { key: `layer-${i}`, kind: 'layer', label: str(l.label) || `Layer ${i + 1}`, line, fileId: str(l.fileId), bounds };
  });
  return [...pages, ...layers];
}

// The frame the layers are placed in for the chosen entry: the chosen
// page's size, else the first page that has one, else what the layers span.
export function layeredFrame(entries: LayeredEntry[], chosen: LayeredEntry | undefined): { width: number; height: number } {
  const sized = (e: LayeredEntry | undefined) => (e?.size && e.size.width > 0 && e.size.height > 0 ? e.size : undefined);
  const page = sized(chosen) ?? entries.map(sized).find(Boolean);
  if (page) return page;
  const boxes = entries.flatMap((e) => (e.bounds ? [e.bounds] : []));
  return {
    width: Math.max(1, ...boxes.map((b) => b.x + b.width)),
    height: Math.max(1, ...boxes.map((b) => b.y + b.height)),
  };
}
