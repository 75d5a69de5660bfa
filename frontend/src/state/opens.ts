// Opening a project file with this computer's app. Where no app of this
// computer opens it and the page runs in the browser, the page offers the
// file itself: a log or other text is shown in the page, anything else
// offered as a download.
import { call, inBrowser } from '../bridge/transport';
import { fileOffer } from './fileDialogs';
import { failureText } from './messages';

// How Tavrel's messages begin when no desktop opener works.
export const NO_APP_MESSAGE = 'This computer has no app that opens ';
export const NO_DESKTOP_MESSAGE = 'There is no desktop to show the folder in; it is at ';

const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

// Rejects with the operation's failure, except the one the page answers
// with its offer.
export async function openOnComputer(projectId: string, area: string, path: string, name = baseName(path)): Promise<void> {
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
