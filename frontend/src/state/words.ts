// The words the home view shows: times since, names of modes and
// templates, restore-point labels and the note on where a file opened.
import type { Capsule } from '../bridge/records/catalog';
import { documentOptions } from './desktopOpens';
import type { LaunchOptions } from './launch/sequence';
import type { FileEntry, Project } from '../bridge/records/project';
import { formatSize } from './format';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// "Just now", "5m ago", "3h ago", "2d ago", then "Mar 4" (with the year
// past a year).
export function relativeTime(iso: string, now: number = Date.now(), locale?: string): string {
  const t = Date.parse(iso);
  if (!iso || !Number.isFinite(t)) return 'Recently updated';
  const since = Math.max(0, now - t);
  const n = (unit: number) => Math.max(1, Math.round(since / unit));
  if (since < MINUTE) return 'Just now';
  if (since < HOUR) return `${n(MINUTE)}m ago`;
  if (since < DAY) return `${n(HOUR)}h ago`;
  if (since < 7 * DAY) return `${n(DAY)}d ago`;
  const withYear = since > 365 * DAY;
  return new Date(t).toLocaleDateString(locale, { month: 'short', day: 'numeric', ...(withYear ? { year: 'numeric' } : {}) });
}

// A template id or mode as words: "project-brief" gives "Project Brief".
export function titleWords(id: string): string {
  return id
    .split(/[-_.]/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
}

const NOT_BLANK = new Set(['from-template', 'prompt-first', 'open-existing']);

export function blankModes(capsule: Capsule): string[] {
  return capsule.createModes.filter((m) => !NOT_BLANK.has(m));
}

// A create mode's words: a mode beginning "blank-" reads as its rest
// ("blank-canvas" gives "Canvas").
export const modeWords = (mode: string) => titleWords(mode.replace(/^blank-/, '')) || 'Template';

// The menu item of a blank mode: "Blank project" when the app names none.
export function blankItemLabel(mode: string | undefined): string {
  return mode ? `Blank ${modeWords(mode).toLowerCase()}` : 'Blank project';
}

export function capsuleTemplates(capsule: Capsule): string[] {
  const list = (capsule as { templates?: unknown }).templates;
  return Array.isArray(list) ? list.filter((t): t is string => typeof t === 'string' && t !== '') : [];
}

// What a blank creation sends and the notice it ends with.
export function blankRequest(capsule: Capsule, mode: string | undefined) {
  const app = capsule.name;
  return {
    request: {
      name: mode ? `${app} ${modeWords(mode)}` : `${app} project`,
      origin: 'blank',
      capsuleId: capsule.id,
      creationIntent: mode || capsule.createModes[0] || 'blank',
    },
    notice: mode ? `${mode.startsWith('blank-') ? `New ${modeWords(mode).toLowerCase()}` : modeWords(mode)} project created.` : 'Project created.',
  };
}

// A restore point named "<something> snapshot" shows as its creation time.
export function restorePointName(s: { name: string; createdAt: string }, locale?: string): string {
  const t = Date.parse(s.createdAt);
  if (s.name.endsWith(' snapshot') && Number.isFinite(t)) {
    return new Date(t).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  }
  return s.name || 'Restore point';
}

// The label a new restore point is saved with: the date and time, with
// seconds when a point of the project already has that label.
export function restorePointLabel(now: Date, taken: string[], locale?: string): string {
  const short = now.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  if (!taken.includes(short)) return short;
  return now.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'medium' });
}

const baseName = (p: string) => p.split(/[\\/]/).filter(Boolean).pop() ?? '';

// The note of a project made from files about which app it opened in;
// "" when there is nothing to say.
export function routingNote(project: Project, appName: (capsuleId: string) => string, askedCapsuleId = '', fileCount = 1): string {
  const reason = project.capsuleRouting?.reason ?? '';
  const source = baseName(String((project as { sourceFilePath?: unknown }).sourceFilePath ?? ''));
  const others = fileCount - 1;
  const file = `${source || 'this file'}${others > 0 ? ` and ${others} other file${others === 1 ? '' : 's'}` : ''}`;
  const app = appName(project.capsuleId) || project.capsuleId;
  if (reason === 'selected-tavrel-unsupported' && askedCapsuleId) return `${appName(askedCapsuleId) || askedCapsuleId} cannot open ${file}; opened in ${app}.`;
  if (reason === 'source-file-inferred') return `Opened ${file} in ${app}.`;
  return '';
}

// A file the project page lists: the record's fields, whatever holds them.
export type ProjectFile = Pick<FileEntry, 'area' | 'path' | 'areaPath' | 'name' | 'size' | 'isDirectory' | 'modifiedAt'>;

// The files the project page lists: not the logs or traces, nothing
// hidden, no folders; sorted by path.
export function currentFiles<T extends ProjectFile>(files: T[]): T[] {
  return files
    .filter((f) => !f.isDirectory && f.area !== 'logs' && f.area !== 'session-traces')
    .filter((f) => !f.path.split('/').some((seg) => seg.startsWith('.')))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// The folder every file shares, "" when they do not share one.
export function commonFolder(files: ProjectFile[]): string {
  if (files.length === 0) return '';
  const dirs = files.map((f) => f.path.split('/').slice(0, -1));
  let common = dirs[0];
  for (const d of dirs.slice(1)) {
    let i = 0;
    while (i < common.length && i < d.length && common[i] === d[i]) i++;
    common = common.slice(0, i);
  }
  return common.join('/');
}

export function filesSummary(files: ProjectFile[]): string {
  const total = files.reduce((n, f) => n + f.size, 0);
  const folder = commonFolder(files);
  return `${files.length} file${files.length === 1 ? '' : 's'} · ${formatSize(total)}${folder ? ` · in ${folder}` : ''}`;
}

export const restorePointsSummary = (n: number) => (n === 1 ? '1 restore point' : `${n} restore points`);

// A file row's menu, the first item being what choosing the row does:
// "Open in ${app}" when the project's app takes the file as its document or
// starting file, then this computer's app and the download. An app opens
// only files of the working area (its project folder in the session), so a
// file of another area is not offered to it.
export type FileAction = { kind: 'open-in-app'; label: string; options: LaunchOptions } | { kind: 'open-here' | 'download'; label: string };
export function fileActions(file: ProjectFile, capsule: Capsule | undefined): FileAction[] {
  const options = file.area === 'working' ? documentOptions(file.areaPath, capsule) : {};
  const inApp: FileAction[] =
    capsule && (options.requestedDocument || options.startingFiles) ? [{ kind: 'open-in-app', label: `Open in ${capsule.name}`, options }] : [];
  return [...inApp, { kind: 'open-here', label: "Open with this computer's app" }, { kind: 'download', label: 'Download…' }];
}
