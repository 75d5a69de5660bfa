// The browser bridge's file routes: the page's answers to Tavrel's dialogs,
// listings of this computer's folders, and dropped files sent to Tavrel.
// The window has none of these: it shows its own dialogs and takes drops
// itself.
import { bridgeRoute } from './transport';

export interface FileFilter {
  name: string;
  pattern: string;
}

export type DialogKind = 'openFile' | 'openFiles' | 'saveFile' | 'chooseFolder';

// One dialog Tavrel asks the page to show ("tavrel:dialog").
export interface DialogRequest {
  id: number;
  kind: DialogKind;
  title: string;
  defaultName: string;
  filters: FileFilter[];
}

export interface FolderEntry {
  name: string;
  kind: 'folder' | 'file' | 'other';
  size: number;
  modified: string;
  link: boolean;
}

export interface FolderListing {
  path: string;
  parent: string;
  entries: FolderEntry[];
  truncated: boolean;
}

export interface Place {
  name: string;
  path: string;
}

const post = <T>(route: string, body: unknown) =>
  bridgeRoute<T>(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function dialogRequest(payload: unknown): DialogRequest | undefined {
  if (!payload || typeof payload !== 'object') return undefined;
  const p = payload as Record<string, unknown>;
  if (typeof p.id !== 'number') return undefined;
  const kinds: DialogKind[] = ['openFile', 'openFiles', 'saveFile', 'chooseFolder'];
  const kind = kinds.includes(p.kind as DialogKind) ? (p.kind as DialogKind) : 'openFile';
  const filters = Array.isArray(p.filters)
    ? p.filters.map((f) => ({ name: text((f as FileFilter)?.name), pattern: text((f as FileFilter)?.pattern) })).filter((f) => f.pattern)
    : [];
  return { id: p.id, kind, title: text(p.title), defaultName: text(p.defaultName), filters };
}

// The chosen paths, or a cancel; a refusal rejects with its reason.
export const answerDialog = (id: number, paths: string[] | null) =>
  post<unknown>('/__tavrel/dialog', paths ? { id, paths } : { id, cancel: true });

export const listFolder = (path: string, hidden: boolean) => post<FolderListing>('/__tavrel/files/list', { path, hidden });

export const filePlaces = () => post<{ home: string; places: Place[] }>('/__tavrel/files/places', {});

export const pathKind = async (path: string) => (await post<{ kind: string }>('/__tavrel/files/kind', { path })).kind;

// Sends dropped files to Tavrel, one request each (the browser streams
// them); gives the drop's id and the copies' paths.
export async function sendDrop(files: File[]): Promise<{ id: string; paths: string[] }> {
  const { id } = await post<{ id: string }>('/__tavrel/drop', {});
  const paths: string[] = [];
  try {
    for (const f of files) {
      const kept = await bridgeRoute<{ path: string }>(`/__tavrel/drop/${encodeURIComponent(id)}?name=${encodeURIComponent(f.name)}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: f,
      });
      paths.push(kept.path);
    }
  } catch (e) {
    await endDrop(id);
    throw e;
  }
  return { id, paths };
}

export const endDrop = (id: string) =>
  bridgeRoute(`/__tavrel/drop/${encodeURIComponent(id)}`, { method: 'DELETE' }).catch((e) => console.warn('a drop did not end', e));

// A project file's bytes, for the page to offer or show.
export const readProjectFile = (projectId: string, area: string, path: string) =>
  bridgeRoute<Blob>(
    '/__tavrel/project-file',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ projectId, area, path }) },
    false,
  );
