// The dialogs Tavrel asks the page to show in the browser (the window shows
// its own): the waiting requests, in arrival order, and the folder the last
// one ended in. Also the small rules the file chooser follows.
import { signal } from '@preact/signals';
import { EVENT, subscribe } from '../bridge/events';
import { dialogRequest, type DialogRequest, type FileFilter, type FolderEntry } from '../bridge/files';
import { dialogCallsUnderWay } from '../bridge/transport';
import { refreshState } from './sessions';
import { appState } from './store';
import type { Project } from '../bridge/records/project';

export const dialogRequests = signal<DialogRequest[]>([]);
// Where the next dialog starts ("" for the home folder).
export const lastFolder = signal('');

// Dialogs that came while none of this page's own calls could have asked
// for them: the call that did belongs to an earlier load of the page (a
// reload while the dialog was up), so nothing here reads the state once
// that call ends. Those this page answered with a choice, by id.
const othersDialogs = new Map<number, string>();
const answeredForOthers = new Set<number>();

export function addDialogRequest(payload: unknown): void {
  const r = dialogRequest(payload);
  if (!r || dialogRequests.value.some((d) => d.id === r.id)) return;
  if (dialogCallsUnderWay() === 0) othersDialogs.set(r.id, r.title);
  dialogRequests.value = [...dialogRequests.value, r];
}

// What the page does with a project that a dialog of an earlier load made
// (the projects view registers it): given the project and the dialog's title.
type MadeElsewhere = (project: Project, dialogTitle: string) => void;
let madeElsewhere: MadeElsewhere | undefined;
export function onProjectFromEarlierDialog(take: MadeElsewhere): void {
  madeElsewhere = take;
}

// The page answers a dialog (told before the answer goes, since the
// dialog may close before the answer's reply comes; told again with
// `chose` false when the answer was refused): one asked for by an earlier
// load of the page ends in a change nothing here waits for, so the state
// is read again once it closes.
export function dialogAnswered(id: number, chose: boolean): void {
  if (chose && othersDialogs.has(id)) answeredForOthers.add(id);
  else answeredForOthers.delete(id);
}

export const LOOK_AGAIN_MS = 500;
export const LOOK_AGAIN_TIMES = 20;

// The operation behind the dialog goes on after the dialog closes: the
// projects are read again until they change, for a while.
// A project it made is chosen as the dialog's own page would have.
async function readUntilChanged(dialogTitle: string): Promise<void> {
  const projects = () => appState.value?.projects ?? [];
  const signature = () => JSON.stringify(projects().map((p) => [p.id, p.updatedAt, p.name]));
  const before = signature();
  const known = new Set(projects().map((p) => p.id));
  for (let i = 0; i < LOOK_AGAIN_TIMES; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, LOOK_AGAIN_MS));
    await refreshState();
    if (signature() === before) continue;
    const made = projects().find((p) => !known.has(p.id));
    if (made) madeElsewhere?.(made, dialogTitle);
    return;
  }
}

function dialogClosed(id: number): void {
  removeDialogRequest(id);
  const title = othersDialogs.get(id) ?? '';
  othersDialogs.delete(id);
  if (answeredForOthers.delete(id)) void readUntilChanged(title);
}

export function removeDialogRequest(id: number): void {
  dialogRequests.value = dialogRequests.value.filter((d) => d.id !== id);
}

let started = false;

export function startFileDialogs(): void {
  if (started) return;
  started = true;
  subscribe(EVENT.DIALOG, addDialogRequest);
  subscribe(EVENT.DIALOG_CLOSED, (p) => {
    const id = (p as { id?: unknown } | undefined)?.id;
    if (typeof id === 'number') dialogClosed(id);
  });
}

// ---- The chooser's rules ----

// Whether a name matches a filter's pattern ("*.zip", "*.json;*.txt",
// "report-??.pdf"); case is ignored.
export function matchesPattern(name: string, pattern: string): boolean {
  return pattern
    .split(/[;,\s]+/)
    .filter(Boolean)
    .some((one) => {
      const re = one.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
      return new RegExp(`^${re}$`, 'i').test(name);
    });
}

// The entries to show: folders first, then the files the filter lets
// through (none when choosing a folder), each group by name.
export function shownEntries(entries: FolderEntry[], opts: { foldersOnly: boolean; filter?: FileFilter }): FolderEntry[] {
  const byName = (a: FolderEntry, b: FolderEntry) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' });
  const folders = entries.filter((e) => e.kind === 'folder').sort(byName);
  if (opts.foldersOnly) return folders;
  const files = entries.filter((e) => e.kind !== 'folder' && (!opts.filter || matchesPattern(e.name, opts.filter.pattern))).sort(byName);
  return [...folders, ...files];
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

// The primary button's words.
export function chooseLabel(r: Pick<DialogRequest, 'kind' | 'title'>): string {
  switch (r.kind) {
    case 'saveFile':
      return 'Save';
    case 'chooseFolder':
      return 'Choose folder';
    case 'openFiles':
      return 'Add';
    default:
      return /^import/i.test(r.title) ? 'Import' : 'Open';
  }
}

// A modification time as the list shows it.
export function modifiedText(iso: string, now = new Date()): string {
  const t = new Date(iso);
  if (!iso || Number.isNaN(t.getTime())) return '';
  const sameDay = t.toDateString() === now.toDateString();
  return sameDay
    ? t.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })
    : t.toLocaleDateString(undefined, { year: t.getFullYear() === now.getFullYear() ? undefined : 'numeric', month: 'short', day: 'numeric' });
}

// ---- A file no app of this computer opens ----

// The file the page offers instead, with Tavrel's message.
export interface FileOffer {
  projectId: string;
  area: string;
  path: string;
  name: string;
  message: string;
}
export const fileOffer = signal<FileOffer | undefined>(undefined);

// Files whose text the page shows itself (logs and other plain text).
export const showsAsText = (name: string) => /\.(jsonl|log|txt|json|md|csv|tsv|xml|ya?ml|ini|conf)$/i.test(name);
