// What the project page reads for its showcase and captured states, and
// the actions on both.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { Project } from '../bridge/records/project';
import { launch } from '../state/launch/sequence';
import { launchStarting } from '../state/launch/state';
import { onProjectPagesReload, selectProject, railChoice } from '../state/projects';
import { loadState } from '../state/appState';
import { showError, showNotice, failureText } from '../state/messages';
import { appState, selectedProjectId } from '../state/store';
import { appShowsPreview } from '../contract/previewManifest';
import { prepareProjectPreviews, projectPreviews } from '../previews';
import { captureEntries, documentSignature, type CaptureEntry } from './captures';
import { openOnComputer } from '../state/opens';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : failureText(e));

// ---- showcase ----
export interface ShowcaseState {
  projectId: string;
  showcase?: Rec;
  preview?: Rec;
  filePreviews: Record<string, Rec>;
  focusedView: string;
  verification?: Rec;
  downloading: boolean;
}
export const showcaseState = signal<ShowcaseState>({ projectId: '', filePreviews: {}, focusedView: '', downloading: false });

const keep = (v: unknown): Rec | undefined => (isRec(v) && (v.available === true || typeof v.error === 'string' && v.error !== '') ? v : undefined);

// The showcase is read again with the project's other pages.
onProjectPagesReload((projectId) => void loadShowcase(projectId));

export async function loadShowcase(projectId: string): Promise<void> {
  const same = showcaseState.value.projectId === projectId;
  const before = same ? showcaseState.value : { projectId, filePreviews: {}, focusedView: '', downloading: false };
  let showcase: Rec | undefined;
  try {
    showcase = keep(await call('GetProjectShowcase', projectId));
  } catch (e) {
    showcase = { available: false, error: errorText(e) };
  }
  let preview: Rec | undefined;
  if (showcase?.available) {
    try {
      preview = keep(await call('GetProjectShowcasePreview', projectId));
    } catch (e) {
      preview = { available: false, error: errorText(e) };
    }
  }
  const views = Array.isArray(showcase?.views) ? (showcase!.views as Rec[]) : [];
  const focusedView = views.some((v) => v.id === before.focusedView) ? before.focusedView : '';
  let verification: Rec | undefined;
  try {
    const v = await call('VerifyProjectArtifacts', projectId);
    verification = isRec(v) ? v : undefined;
  } catch (e) {
    verification = { available: false, error: errorText(e) };
  }
  if (selectedProjectId.value !== projectId) return;
  showcaseState.value = { ...before, projectId, showcase, preview, focusedView, verification, filePreviews: same ? before.filePreviews : {} };
  if (focusedView) void loadViewFiles(projectId, focusedView);
}

export const showcaseFiles = (s: Rec | undefined): Rec[] => (Array.isArray(s?.files) ? (s!.files as Rec[]) : []);
export const showcaseFile = (s: Rec | undefined, id: unknown) => showcaseFiles(s).find((f) => f.id === id);

// The file ids a view names.
export function viewFileIds(view: Rec): string[] {
  const ids: unknown[] = [view.fileId, view.primaryFileId, ...(Array.isArray(view.fileIds) ? view.fileIds : []), view.posterFileId, view.previewFileId, view.masterFileId,
    view.audioFileId, view.waveformFileId, view.modelFileId, view.baseFileId];
  for (const list of [view.items, view.layers, view.pages, view.tracks]) for (const x of Array.isArray(list) ? (list as Rec[]) : []) ids.push(x.fileId, x.waveformFileId);
  return [...new Set(ids.filter((x): x is string => typeof x === 'string' && x !== ''))];
}

export async function loadViewFiles(projectId: string, viewId: string): Promise<void> {
  const view = (showcaseState.value.showcase?.views as Rec[] | undefined)?.find((v) => v.id === viewId);
  if (!view) return;
  for (const id of viewFileIds(view)) {
    if (showcaseState.value.projectId !== projectId || id in showcaseState.value.filePreviews) continue;
    let p: Rec;
    try {
      const got = await call('GetProjectShowcaseFilePreview', projectId, id);
      p = isRec(got) ? got : { available: false, error: 'showcase file preview is not available' };
    } catch (e) {
      p = { available: false, error: errorText(e) };
    }
    if (showcaseState.value.projectId !== projectId) return;
    showcaseState.value = { ...showcaseState.value, filePreviews: { ...showcaseState.value.filePreviews, [id]: p } };
  }
}

export function focusView(projectId: string, viewId: string) {
  showcaseState.value = { ...showcaseState.value, focusedView: viewId };
  void loadViewFiles(projectId, viewId);
}

async function downloading<T>(job: () => Promise<T>): Promise<T | undefined> {
  showcaseState.value = { ...showcaseState.value, downloading: true };
  try {
    return await job();
  } catch (e) {
    showError(e);
    return undefined;
  } finally {
    showcaseState.value = { ...showcaseState.value, downloading: false };
  }
}

export async function downloadShowcaseFile(projectId: string, file: Rec) {
  const target = await downloading(() => call<string>('ChooseProjectFileDownloadTarget', projectId, file.area, file.areaPath));
  if (target) showNotice(`Downloaded ${String(file.path)}.`);
}

export async function downloadShowcaseBundle(projectId: string, files: Rec[]) {
  const existing = files.filter((f) => f.exists);
  const target = await downloading(() => call<string>('ChooseProjectFilesBundleDownloadTarget', projectId, existing.map((f) => ({ area: f.area, areaPath: f.areaPath }))));
  if (target) showNotice(`Downloaded ${existing.length} showcase files.`);
}

export const openShowcaseFile = (projectId: string, file: Rec) =>
  openOnComputer(projectId, String(file.area), String(file.areaPath)).catch(showError);

// A new project from the showcase action, chosen and opened.
export async function forkForShowcase(projectId: string, actionId: string): Promise<void> {
  if (!projectId) return showError('Choose a project first.');
  if (!actionId) return showError('Showcase action is missing an id.');
  try {
    const made = new Project(await call('ForkProjectForShowcase', projectId, actionId));
    await loadState();
    if (!made.id) return;
    railChoice.value = made.capsuleId || railChoice.value;
    selectProject(made.id);
    void launch('', '', made.id);
  } catch (e) {
    showError(e);
  }
}

// ---- captured states ----
export interface CapturedState {
  projectId: string;
  loaded: boolean;
  doc?: Rec;
  signature: string;
  entries: CaptureEntry[];
  readError: string;
  sectionError: string;
  notice: string;
}
export const capturedState = signal<CapturedState>({ projectId: '', loaded: false, signature: '', entries: [], readError: '', sectionError: '', notice: '' });

const projectApp = (projectId: string) => {
  const state = appState.value;
  const p = state?.projects.find((x) => x.id === projectId);
  return state?.catalog.capsules.find((c) => c.id === p?.capsuleId)?.appId ?? '';
};

export async function loadCaptured(projectId: string, force = false): Promise<void> {
  let doc: Rec | undefined;
  let readError = '';
  try {
    const got = await call('GetProjectSessionDocument', projectId);
    doc = isRec(got) ? got : undefined;
  } catch (e) {
    readError = errorText(e);
  }
  if (selectedProjectId.value !== projectId) return;
  const before = capturedState.value;
  const signature = readError ? `error:${readError}` : documentSignature(doc);
  if (!force && before.projectId === projectId && before.loaded && before.signature === signature) return;
  capturedState.value = {
    projectId,
    loaded: true,
    doc,
    signature,
    entries: readError ? [] : captureEntries(doc),
    readError,
    sectionError: before.projectId === projectId ? before.sectionError : '',
    notice: before.projectId === projectId ? before.notice : '',
  };
  if (appShowsPreview(projectApp(projectId))) void prepareProjectPreviews(projectId);
  else if (projectPreviews.value.projectId !== projectId) projectPreviews.value = { projectId, preparing: false, captures: [] };
}

function sectionLine(v: Partial<Pick<CapturedState, 'sectionError' | 'notice'>>): void {
  capturedState.value = { ...capturedState.value, sectionError: '', notice: '', ...v };
}

export function openFromHere(projectId: string, entry: CaptureEntry) {
  if (!entry.snapshotId) return sectionLine({ sectionError: 'Captured state does not include a restorable snapshot.' });
  void launch(entry.snapshotId, entry.title, projectId);
}

export const launching = () => launchStarting.value;

export async function newProjectFromHere(projectId: string, entry: CaptureEntry): Promise<void> {
  if (!entry.snapshotId) return sectionLine({ sectionError: 'Captured state does not include a restorable snapshot.' });
  try {
    const made = new Project(await call('ForkProjectFromCapture', projectId, entry.snapshotId));
    await loadState();
    if (!made.id) return;
    railChoice.value = made.capsuleId || railChoice.value;
    selectProject(made.id);
    void launch(entry.snapshotId, entry.title, made.id);
  } catch (e) {
    sectionLine({ sectionError: errorText(e) });
  }
}

export async function saveDetails(projectId: string, entry: CaptureEntry, details: { title: string; notes: string; visible: boolean }): Promise<boolean> {
  try {
    const answer = await call<Rec>('UpdateProjectCapture', projectId, entry.id, { ...details, order: entry.order || 0 });
    if (isRec(answer) && answer.ok) {
      await loadState();
      await loadCaptured(projectId, true);
      sectionLine({ notice: 'Capture details saved.' });
      return true;
    }
    sectionLine({ sectionError: (isRec(answer) && typeof answer.error === 'string' && answer.error) || 'Capture details could not be saved.' });
  } catch (e) {
    sectionLine({ sectionError: errorText(e) || 'Capture details could not be saved.' });
  }
  return false;
}

export async function deleteCapture(projectId: string, entry: CaptureEntry): Promise<void> {
  try {
    const answer = await call<Rec>('DeleteProjectCapture', projectId, entry.id);
    if (isRec(answer) && answer.ok) {
      await loadCaptured(projectId, true);
      return sectionLine({ notice: 'Capture deleted.' });
    }
    sectionLine({ sectionError: (isRec(answer) && typeof answer.error === 'string' && answer.error) || 'Capture could not be deleted.' });
  } catch (e) {
    sectionLine({ sectionError: errorText(e) || 'Capture could not be deleted.' });
  }
}

export async function downloadCaptureFile(projectId: string, entry: CaptureEntry, path: string): Promise<void> {
  try {
    const target = await call<string>('ChooseProjectCaptureFileDownloadTarget', projectId, entry.id, path);
    if (target) sectionLine({ notice: `Downloaded ${path} as this captured state kept it.` });
  } catch (e) {
    sectionLine({ sectionError: errorText(e) });
  }
}
