// What the home view does with projects: creating, importing, renaming,
// exporting and deleting them, their files and their restore points.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { Project, CreateRequest } from '../bridge/records/project';
import type { Capsule } from '../bridge/records/catalog';
import { plain } from '../bridge/records/record';
import { runBusy, whenIdle } from './busy';
import { askConfirm } from './dialogs';
import { showError, showNotice } from './messages';
import { loadState } from './appState';
import { appState, isIdle, selectedCapsuleId, selectedProjectId } from './store';
import { blankRequest, currentFiles, restorePointLabel, restorePointName, routingNote, titleWords, type ProjectFile } from './words';
import { runningSessions } from './sessions';
import { openOnComputer } from './opens';
import { onProjectFromEarlierDialog } from './fileDialogs';

// The rail's choice: "recent" or an app's capsule id.
export const railChoice = signal<string>('recent');
export const projectFiles = signal<ProjectFile[]>([]);
export const projectHandoffs = signal<{ list: Record<string, unknown>[]; error: string }>({ list: [], error: '' });

export const appName = (capsuleId: string) => appState.value?.catalog.capsules.find((c) => c.id === capsuleId)?.name ?? '';

// Whether one of the project's apps runs.
export const projectRuns = (projectId: string) => runningSessions.value.some((h) => h.projectId === projectId);

export function selectProject(id: string): void {
  selectedProjectId.value = id;
  const p = appState.value?.projects.find((x) => x.id === id);
  if (p?.capsuleId) selectedCapsuleId.value = p.capsuleId;
  void loadProjectPages(id);
}

export const HANDOFFS_UNREAD =
  "Tavrel couldn't read this project's handoffs, so none are listed. Its project folder may have been changed outside Tavrel: open it with Show project folder to check, or export a support bundle to report it.";

// The project whose files and handoffs the lists hold.
let pagesOf = '';

// Reads the selected project's files and handoffs. Another project's lists
// go at once, so that nothing of the project before shows (or has its
// pictures asked for) under this one.
export async function loadProjectPages(id: string = selectedProjectId.value): Promise<void> {
  if (id !== pagesOf) {
    pagesOf = id;
    projectFiles.value = [];
    projectHandoffs.value = { list: [], error: '' };
  }
  if (!id) return;
  try {
    const files = await call<unknown[]>('ListProjectFiles', id);
    if (selectedProjectId.value === id) projectFiles.value = currentFiles((Array.isArray(files) ? files : []).map((f) => plain(f) as unknown as ProjectFile));
  } catch (e) {
    if (selectedProjectId.value !== id) return;
    projectFiles.value = [];
    showError(e);
  }
  try {
    const list = await call<unknown[]>('ListProjectHandoffs', id);
    if (selectedProjectId.value === id) projectHandoffs.value = { list: (Array.isArray(list) ? list : []).map(plain), error: '' };
  } catch (e) {
    console.warn(`Tavrel could not read the handoffs of ${id}`, e);
    if (selectedProjectId.value === id) projectHandoffs.value = { list: [], error: HANDOFFS_UNREAD };
  }
}

// Readers of a project's other pages (the showcase registers its own), run
// with the files when the project is read again after a change made
// elsewhere, such as its app opening.
const pageReaders = new Set<(projectId: string) => void>();
export function onProjectPagesReload(reader: (projectId: string) => void): () => void {
  pageReaders.add(reader);
  return () => pageReaders.delete(reader);
}
export async function reloadSelectedProject(projectId: string): Promise<void> {
  if (selectedProjectId.value !== projectId) return;
  for (const reader of [...pageReaders]) reader(projectId);
  await loadProjectPages(projectId);
}

// Readers of the selected project's captured states (the captured-states
// section registers its own), run when the home view comes back and when
// the window regains focus while it shows.
const captureReaders = new Set<(projectId: string) => void>();
export function onCapturedStatesReload(reader: (projectId: string) => void): () => void {
  captureReaders.add(reader);
  return () => captureReaders.delete(reader);
}
export function reloadCapturedStates(): void {
  for (const reader of [...captureReaders]) reader(selectedProjectId.value);
}

// The window regained focus while the home view shows: the state again,
// then the captured states. An operation that runs may have read the state
// before the change the user comes back with, so the state is read once
// more when it ends; focuses meanwhile share that one read.
let readAfterBusy: Promise<void> | undefined;
export async function refreshOnFocus(): Promise<void> {
  if (isIdle.value) await loadState();
  else readAfterBusy ??= whenIdle().then(loadState).finally(() => (readAfterBusy = undefined));
  reloadCapturedStates();
}

// After a creation: the new project, its app and the app's page.
async function created(project: Project, notice: string): Promise<void> {
  await loadState();
  if (!project.id) return;
  railChoice.value = project.capsuleId || railChoice.value;
  selectProject(project.id);
  if (notice) showNotice(notice);
}

// A file chosen, or a project imported, in a dialog that an earlier load of
// the page asked for ends as it would have there.
const EARLIER_DIALOG_NOTICES: Record<string, string> = {
  'Import Tavrel project': 'Project imported.',
  'Import Tavrel session folder': 'Session folder imported.',
};
onProjectFromEarlierDialog((project, title) => {
  railChoice.value = project.capsuleId || railChoice.value;
  selectProject(project.id);
  showNotice(EARLIER_DIALOG_NOTICES[title] ?? (routingNote(project, appName) || 'File opened.'));
});

async function create(request: Record<string, unknown>, notice: string): Promise<void> {
  const made = await runBusy('creating', async () => new Project(await call('CreateProject', new CreateRequest(request))));
  if (made) await created(made, notice);
}

export const createBlank = (capsule: Capsule, mode: string | undefined) => {
  const { request, notice } = blankRequest(capsule, mode);
  return create(request, notice);
};

export const createFromTemplate = (capsule: Capsule, templateId: string) =>
  create(
    { name: `${capsule.name} ${titleWords(templateId)}`, origin: 'tavrel', capsuleId: capsule.id, creationIntent: 'from-template', templateId },
    'Template project created.',
  );

export const createFromPrompt = (capsule: Capsule, prompt: string) =>
  create({ name: `${capsule.name} prompt`, origin: 'tavrel', capsuleId: capsule.id, creationIntent: 'prompt-first', prompt }, 'Prompt project created.');

export async function createFromFile(): Promise<void> {
  const made = await runBusy('creating', async () => new Project(await call('ChooseFileAndCreateProject', '')));
  if (made?.id) await created(made, routingNote(made, appName) || 'File opened.');
}

async function importWith(op: string, notice: string): Promise<void> {
  const made = await runBusy('importing', async () => new Project(await call(op)));
  if (made?.id) await created(made, notice);
}

export const importArchive = () => importWith('ChooseProjectArchiveAndImport', 'Project imported.');
export const importFolder = () => importWith('ChooseProjectFolderAndImport', 'Session folder imported.');

export async function renameProject(project: Project, name: string): Promise<void> {
  const next = name.trim();
  if (!next || next === project.name) return;
  const done = await runBusy('renaming-project', async () => (await call('RenameProject', project.id, next), true));
  if (done) {
    await loadState();
    showNotice('Project renamed.');
  }
}

export async function deleteProject(project: Project): Promise<void> {
  if (projectRuns(project.id)) {
    showError('Stop active workspaces before deleting this project.');
    return;
  }
  const yes = await askConfirm(
    `Delete "${project.name}"?`,
    "This removes the project's folder from this computer, with its files, captured states and restore points.",
    'Delete',
    true,
  );
  if (!yes) return;
  const done = await runBusy('loading', async () => (await call('DeleteProject', project.id), true));
  if (!done) return;
  await loadState();
  const projects = appState.value?.projects ?? [];
  const next = projects.find((p) => p.capsuleId === project.capsuleId) ?? projects[0];
  selectedProjectId.value = next?.id ?? '';
  if (next) selectProject(next.id);
  else void loadProjectPages('');
  showNotice('Project deleted.');
}

export async function exportProject(project: Project): Promise<void> {
  const target = await runBusy('exporting', () => call<string>('ChooseProjectArchiveTarget', project.id));
  if (target) showNotice(`Exported ${project.name}.`);
}

export async function exportSupportBundle(project: Project): Promise<void> {
  const target = await runBusy('exporting', () => call<string>('ChooseProjectSupportBundleTarget', project.id));
  if (target) showNotice('Support bundle exported.');
}

export async function addFiles(project: Project): Promise<void> {
  const done = await runBusy('importing', async () => (await call('ChooseFileAndImportProject', project.id), true));
  if (done) {
    await loadState();
    await loadProjectPages(project.id);
  }
}

export const openProjectFolder = (project: Project) => runBusy('loading', () => call('OpenProjectFolder', project.id), { keepLines: true });

export async function saveRestorePoint(project: Project): Promise<void> {
  const taken = project.snapshots.map((s) => s.name);
  const done = await runBusy('snapshotting', async () => (await call('CreateProjectSnapshot', project.id, restorePointLabel(new Date(), taken)), true));
  if (done) {
    await loadState();
    showNotice('Restore point saved.');
  }
}

export async function restoreRestorePoint(project: Project, snapshot: { id: string; name: string; createdAt: string }): Promise<void> {
  const name = restorePointName(snapshot);
  const yes = await askConfirm(
    `Restore ${name}?`,
    `The project's files go back to how they were at ${name}. Changes made since then are replaced.`,
    'Restore',
    true,
  );
  if (!yes) return;
  const done = await runBusy('restoring', async () => (await call('RestoreProjectSnapshot', project.id, snapshot.id), true));
  if (done) {
    await loadState();
    await loadProjectPages(project.id);
    showNotice(`Restored the project's files to ${name}.`);
  }
}

export async function openFileOnComputer(project: Project, file: ProjectFile): Promise<void> {
  try {
    await openOnComputer(project.id, file.area, file.areaPath, file.name);
  } catch (e) {
    showError(`${file.name} could not open: ${e instanceof Error ? e.message : String(e)}`);
  }
}

export async function downloadFile(project: Project, file: ProjectFile): Promise<void> {
  const target = await runBusy('downloading', () => call<string>('ChooseProjectFileDownloadTarget', project.id, file.area, file.areaPath));
  if (target) showNotice(`Downloaded ${file.path}.`);
}

// Where a handoff's trace file lies in the session-traces area: its own
// path, else the one its id gives, else the handoffs folder.
export function handoffTracePath(handoff: Record<string, unknown>): string {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const id = text(handoff.handoffId);
  return text(handoff.traceAreaPath) || (id ? `handoffs/${id}.jsonl` : 'handoffs');
}

export async function openHandoffTrace(project: Project, handoff: Record<string, unknown>): Promise<void> {
  const trace = handoffTracePath(handoff);
  try {
    await openOnComputer(project.id, 'session-traces', trace);
  } catch (e) {
    showError(e);
  }
}

