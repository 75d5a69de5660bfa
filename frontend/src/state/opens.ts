// Opening a project file with this computer's app. Where no app of this
// computer opens it and the page runs in the browser, the page offers the
// file itself: a log or other text is shown in the page, anything else
// offered as a download. A file of a kind Tavrel does not know is opened
// only once the user says so: its name alone cannot tell that opening it
// runs nothing.
import { call, inBrowser } from '../bridge/transport';
import { hasExtension } from './desktopOpens';
import { askConfirm } from './dialogs';
import { fileOffer } from './fileDialogs';
import { failureText } from './messages';
import { appState } from './store';

// How Tavrel's messages begin when no desktop opener works.
export const NO_APP_MESSAGE = 'This computer has no app that opens ';
export const NO_DESKTOP_MESSAGE = 'There is no desktop to show the folder in; it is at ';

const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

// Documents, pictures, sound and video that the apps registered for them
// show rather than run; the catalog's apps add the types they open.
const KNOWN_DOCUMENTS = [
  '.txt', '.md', '.log', '.json', '.jsonl', '.csv', '.pdf', '.rtf',
  '.odt', '.ods', '.odp', '.odg', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx',
  '.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp', '.tif', '.tiff',
  '.mp3', '.wav', '.ogg', '.flac', '.m4a', '.mp4', '.webm', '.mov', '.mkv',
  '.glb', '.gltf', '.obj', '.stl',
];

// The areas that hold Tavrel's own records rather than the project's files.
const OWN_AREAS = ['logs', 'session-traces'];

export function isKnownDocument(path: string, capsuleTypes: string[]): boolean {
  return [...KNOWN_DOCUMENTS, ...capsuleTypes].some((t) => hasExtension(path, t));
}

function capsuleFileTypes(): string[] {
  return (appState.value?.catalog.capsules ?? []).flatMap((c) => c.fileTypes);
}

// Rejects with the operation's failure, except the one the page answers
// with its offer. Resolves without opening when the user declines.
export async function openOnComputer(projectId: string, area: string, path: string, name = baseName(path)): Promise<void> {
  if (!OWN_AREAS.includes(area) && !isKnownDocument(path, capsuleFileTypes())) {
    const yes = await askConfirm(
      `Open ${name}?`,
      `Tavrel doesn't know what kind of file ${name} is, so it can't tell whether opening it starts a program. Open it with this computer's app only if you trust where it came from.`,
      'Open',
      true,
    );
    if (!yes) return;
  }
  try {
    await call('OpenProjectFile', projectId, area, path);
  } catch (e) {
    const message = failureText(e);
    if (!inBrowser() || !message.startsWith(NO_APP_MESSAGE)) throw e;
    fileOffer.value = { projectId, area, path, name, message };
  }
}

// Hands a blob to the browser as a download named `name`.
export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
