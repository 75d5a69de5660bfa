// Files dropped on the page in the browser (the window takes its drops
// itself): sent to Tavrel, which keeps copies in a private folder, handled
// exactly as files dropped on the window, and the copies removed once the
// handling has ended.
import { signal } from '@preact/signals';
import { EVENT, emitAndWait } from '../bridge/events';
import { endDrop, sendDrop } from '../bridge/files';
import { inBrowser } from '../bridge/transport';
import { showError, showNotice } from '../state/messages';

// Larger drops are refused before anything is sent; Tavrel holds the same limit.
export const MAX_DROP_BYTES = 4 * 1024 ** 3;
export const MAX_DROP_FILES = 200;

export const dropHover = signal(false);

const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes('Files');

// The dropped files, without folders.
export function droppedFiles(data: DataTransfer): { files: File[]; folders: number } {
  const files: File[] = [];
  let folders = 0;
  const items = [...data.items].filter((i) => i.kind === 'file');
  if (items.length > 0) {
    for (const item of items) {
      const entry = item.webkitGetAsEntry?.();
      const file = item.getAsFile();
      if (entry?.isDirectory) folders++;
      else if (file) files.push(file);
    }
  } else {
    files.push(...data.files);
  }
  return { files, folders };
}

export async function handleDroppedFiles(files: File[], folders = 0): Promise<void> {
  if (files.length === 0) {
    if (folders > 0) showError("Folders can't be dropped here. Drop the files in them instead.");
    return;
  }
  if (files.length > MAX_DROP_FILES) {
    showError(`Tavrel takes at most ${MAX_DROP_FILES} files at once.`);
    return;
  }
  const total = files.reduce((n, f) => n + f.size, 0);
  if (total > MAX_DROP_BYTES) {
    showError(`These files are larger than Tavrel takes at once (${MAX_DROP_BYTES / 1024 ** 3} GB).`);
    return;
  }
  showNotice(files.length === 1 ? `Sending ${files[0].name} to Tavrel…` : `Sending ${files.length} files to Tavrel…`);
  let sent: { id: string; paths: string[] };
  try {
    sent = await sendDrop(files);
  } catch (e) {
    showError(e);
    return;
  }
  try {
    await emitAndWait(EVENT.FILE_DROP, { paths: sent.paths });
  } finally {
    await endDrop(sent.id);
  }
}

let listening = false;

export function listenForDrops(): void {
  if (listening || !inBrowser()) return;
  listening = true;
  document.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    dropHover.value = true;
  });
  document.addEventListener('dragleave', (e) => {
    if (e.relatedTarget === null) dropHover.value = false;
  });
  document.addEventListener('drop', (e) => {
    dropHover.value = false;
    if (!e.dataTransfer || !hasFiles(e)) return;
    e.preventDefault();
    const { files, folders } = droppedFiles(e.dataTransfer);
    void handleDroppedFiles(files, folders);
  });
}
