// The home view: the rail of apps, the project column with the New menu and
// the project list, and the chosen project's page.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ChevronRight, File, FolderOpen, History, MoreHorizontal, Plus, ArrowRightLeft } from 'lucide-preact';
import { call } from '../bridge/transport';
import type { Capsule } from '../bridge/records/catalog';
import type { Project } from '../bridge/records/project';
import { ProjectSections } from '../showcase';
import { launch } from '../state/launch/sequence';
import { launchStarting, rememberedOffer } from '../state/launch/state';
import { readFolds, rememberFold } from '../state/prefs';
import { PictureCache } from './pictures';
import { AppRail, AppStatusLine } from '../rail';
import { Dialog } from '../ui/Dialog';
import { Menu, type MenuEntry } from '../ui/Menu';
import { formatSize } from '../state/format';
import { appState, busy, isIdle, selectedCapsuleId, selectedProjectId } from '../state/store';
import {
  addFiles, appName, createBlank, createFromFile, createFromPrompt, createFromTemplate, deleteProject, downloadFile,
  exportProject, exportSupportBundle, importArchive, importFolder, loadProjectPages, openFileOnComputer, openHandoffTrace,
  openProjectFolder, projectFiles, projectHandoffs, projectRuns, railChoice, refreshOnFocus, reloadCapturedStates,
  renameProject, restoreRestorePoint, saveRestorePoint, selectProject,
} from '../state/projects';
import {
  blankItemLabel, blankModes, capsuleTemplates, commonFolder, filesSummary, relativeTime, restorePointName,
  restorePointsSummary, titleWords, fileActions, type FileAction, type ProjectFile,
} from '../state/words';

const FILES_FOLD = 'current-files';

const RECENT_LIMIT = 20;

// The projects the column lists on the rail's choice.
export function listedProjects(projects: Project[], choice: string): Project[] {
  if (choice === 'recent') return projects.slice(0, RECENT_LIMIT);
  return projects.filter((p) => p.capsuleId === choice || !p.capsuleId);
}

function chooseRail(choice: string) {
  railChoice.value = choice;
  // An app's page makes it the chosen app (what a new project opens in).
  if (choice !== 'recent') selectedCapsuleId.value = choice;
  const listed = listedProjects(appState.value?.projects ?? [], choice);
  if (choice !== 'recent') {
    if (listed[0]) selectProject(listed[0].id);
    else {
      selectedProjectId.value = '';
      void loadProjectPages('');
    }
  } else if (!selectedProjectId.value && listed[0]) selectProject(listed[0].id);
}

const promptFor = signal<Capsule | undefined>(undefined);
const renaming = signal(false);

function newMenuEntries(capsules: Capsule[], app: Capsule | undefined): MenuEntry[] {
  const imports: MenuEntry[] = [
    { kind: 'item', label: 'Import a Tavrel project…', onSelect: importArchive },
    { kind: 'item', label: 'Import a session folder…', onSelect: importFolder },
  ];
  if (!app) {
    return [
      { kind: 'item', label: 'From a file on this computer…', onSelect: createFromFile },
      { kind: 'separator' },
      ...imports,
      { kind: 'heading', label: 'Blank project in' },
      ...capsules.map((c): MenuEntry => ({ kind: 'item', label: c.name, onSelect: () => createBlank(c, blankModes(c)[0]) })),
    ];
  }
  const modes = blankModes(app);
  const templates = capsuleTemplates(app);
  return [
    ...(modes.length === 0
      ? [{ kind: 'item', label: blankItemLabel(undefined), onSelect: () => createBlank(app, undefined) } as MenuEntry]
      : modes.map((m): MenuEntry => ({ kind: 'item', label: blankItemLabel(m), onSelect: () => createBlank(app, m) }))),
    { kind: 'item', label: 'From a file on this computer…', onSelect: createFromFile },
    ...(app.createModes.includes('prompt-first') ? [{ kind: 'item', label: 'From a prompt…', onSelect: () => (promptFor.value = app) } as MenuEntry] : []),
    ...(templates.length > 0
      ? [{ kind: 'heading', label: 'Templates' } as MenuEntry, ...templates.map((t): MenuEntry => ({ kind: 'item', label: titleWords(t), onSelect: () => createFromTemplate(app, t) }))]
      : []),
    { kind: 'separator' },
    ...imports,
  ];
}

function PromptDialog() {
  const app = promptFor.value;
  const [text, setText] = useState('');
  const [problem, setProblem] = useState('');
  if (!app) return null;
  const close = () => {
    promptFor.value = undefined;
    setText('');
    setProblem('');
  };
  const submit = () => {
    if (!text.trim()) return setProblem('Enter a prompt first.');
    close();
    void createFromPrompt(app, text.trim());
  };
  return (
    <Dialog
      title={`New ${app.name} project from a prompt`}
      description="Describe what you want to make. Tavrel's AI starts on it when the project first opens."
      onCancel={close}
      testId="prompt-dialog"
      actions={
        <>
          <button type="button" class="button" onClick={close}>Cancel</button>
          <button type="button" class="button primary" onClick={submit}>Create project</button>
        </>
      }
    >
      <label class="field">
        <span class="field-label">Prompt</span>
        <textarea data-autofocus rows={4} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </label>
      {problem && <p class="field-problem" role="alert">{problem}</p>}
    </Dialog>
  );
}

function ProjectColumn({ capsules, projects }: { capsules: Capsule[]; projects: Project[] }) {
  const app = capsules.find((c) => c.id === railChoice.value);
  const listed = listedProjects(projects, railChoice.value);
  const label = app ? `Start a new ${app.name} project` : 'Start a new project';
  return (
    <section class="project-column" aria-label="Projects">
      <div class="column-head">
        <div>
          <h1>{app ? app.name : 'Recent'}</h1>
          <p>{app ? app.description : 'All apps'}</p>
          {app && <AppStatusLine capsule={app} />}
        </div>
        <Menu
          label={label}
          triggerClass="button primary"
          trigger={
            <>
              <Plus size={16} aria-hidden="true" /> New
            </>
          }
          entries={newMenuEntries(capsules, app)}
        />
      </div>
      {listed.length === 0 ? (
        <div class="empty-state small">
          <h2>No projects yet</h2>
          <p>Start one with New, or drop a file here.</p>
        </div>
      ) : (
        <div class="list project-list" role="listbox" aria-label="Project list">
          {listed.map((p) => (
            <button
              type="button"
              role="option"
              aria-selected={p.id === selectedProjectId.value}
              class="list-row project-row"
              key={p.id}
              onClick={() => selectProject(p.id)}
            >
              <div class="row-main">
                <div class="row-title">{p.name || 'Untitled project'}</div>
                <div class="row-sub">
                  {railChoice.value === 'recent' && appName(p.capsuleId) ? `${appName(p.capsuleId)} · ` : ''}
                  {relativeTime(p.updatedAt || p.createdAt)}
                </div>
              </div>
              {projectRuns(p.id) && <span class="badge" title="Open in a tab">Running</span>}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function RenameField({ project }: { project: Project }) {
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    renaming.value = false;
    if (commit) void renameProject(project, input.current?.value ?? '');
  };
  return (
    <input
      ref={input}
      class="rename-field"
      aria-label="Project name"
      defaultValue={project.name}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') {
          e.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}

// Pictures of the files, kept by project and what the file is.
const pictures = new PictureCache((projectId, area, areaPath) => call<string>('ProjectFilePicture', projectId, area, areaPath));

function runFileAction(project: Project, f: ProjectFile, action: FileAction): void {
  if (action.kind === 'open-in-app') void launch('', '', project.id, action.options);
  else if (action.kind === 'open-here') void openFileOnComputer(project, f);
  else void downloadFile(project, f);
}

function FilesSection({ project }: { project: Project }) {
  const files = projectFiles.value;
  const [open, setOpen] = useState(() => readFolds()[FILES_FOLD] ?? true);
  useEffect(() => {
    void pictures.request(project.id, files);
  }, [project.id, files]);
  const folder = commonFolder(files);
  const capsule = appState.value?.catalog.capsules.find((c) => c.id === project.capsuleId);
  const toggle = () => {
    setOpen(!open);
    rememberFold(FILES_FOLD, !open);
  };
  return (
    <section class="project-section" aria-label="Current files">
      <div class="section-head">
        <button type="button" class="section-fold" aria-expanded={open} onClick={toggle}>
          <ChevronRight size={16} aria-hidden="true" />
          <h2>Current files</h2>
        </button>
        {files.length > 0 && <span class="section-summary">{filesSummary(files)}</span>}
        <button type="button" class="button ghost" onClick={() => addFiles(project)} disabled={!isIdle.value}>
          Add files…
        </button>
      </div>
      {!open ? null : files.length === 0 ? (
        <p class="section-empty">No files yet.</p>
      ) : (
        <div class="list">
          {files.map((f) => {
            const src = pictures.get(project.id, f);
            const shown = folder ? f.path.slice(folder.length + 1) : f.path;
            const actions = fileActions(f, capsule);
            return (
              <div class="list-row file-row" key={`${f.area}/${f.areaPath}`}>
                <div class="row-icon" aria-hidden="true">
                  {src ? <img src={src} alt="" /> : <File size={18} />}
                </div>
                <button
                  type="button"
                  class="row-main row-button"
                  title={actions[0].label}
                  disabled={actions[0].kind === 'open-in-app' && launchStarting.value}
                  onClick={() => runFileAction(project, f, actions[0])}
                >
                  <div class="row-title">{shown}</div>
                  <div class="row-sub">{formatSize(f.size)}</div>
                </button>
                <Menu
                  label={`Actions for ${f.name || shown}`}
                  trigger={<MoreHorizontal size={16} />}
                  entries={actions.flatMap((a): MenuEntry[] => [
                    ...(a.kind === 'download' ? [{ kind: 'separator' } as MenuEntry] : []),
                    {
                      kind: 'item',
                      label: a.label,
                      disabled: a.kind === 'open-in-app' && launchStarting.value,
                      onSelect: () => runFileAction(project, f, a),
                    },
                  ])}
                />
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

function RestorePoints({ project }: { project: Project }) {
  const points = [...project.snapshots].sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  return (
    <section class="project-section" aria-label="Restore points">
      <div class="section-head">
        <h2>Restore points</h2>
        {points.length > 0 && <span class="section-summary">{restorePointsSummary(points.length)}</span>}
        <button type="button" class="button ghost" onClick={() => saveRestorePoint(project)} disabled={!isIdle.value}>
          Save a restore point
        </button>
      </div>
      {points.length === 0 ? (
        <p class="section-empty">None yet. A restore point keeps the project's files as they are, to go back to later.</p>
      ) : (
        <div class="list">
          {points.map((s) => {
            const name = restorePointName(s);
            return (
              <div class="list-row" key={s.id}>
                <div class="row-icon" aria-hidden="true">
                  <History size={18} />
                </div>
                <div class="row-main">
                  <div class="row-title">{name}</div>
                  <div class="row-sub">{[relativeTime(s.createdAt), s.size ? formatSize(s.size) : ''].filter(Boolean).join(' · ')}</div>
                </div>
                <button
                  type="button"
                  class="button ghost"
                  title={`Open the app from ${name}`}
                  disabled={launchStarting.value || busy.value === 'creating'}
                  onClick={() => void launch(s.id, name, project.id)}
                >
                  Open from here
                </button>
                <Menu
                  label={`Actions for ${name}`}
                  trigger={<MoreHorizontal size={16} />}
                  entries={[{ kind: 'item', label: 'Restore…', onSelect: () => restoreRestorePoint(project, s) }]}
                />
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

function Handoffs({ project }: { project: Project }) {
  const { list, error } = projectHandoffs.value;
  if (list.length === 0 && !error) return null;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const shownApp = (id: string) => appName(id) || id;
  return (
    <section class="project-section" aria-label="Recent handoffs">
      <div class="section-head">
        <h2>Recent handoffs</h2>
      </div>
      {error ? (
        <p class="section-empty">{error}</p>
      ) : (
        <div class="list">
          {list.map((h, i) => (
            <button type="button" class="list-row row-button" key={i} onClick={() => openHandoffTrace(project, h)}>
              <div class="row-icon" aria-hidden="true">
                <ArrowRightLeft size={18} />
              </div>
              <div class="row-main">
                <div class="row-title">{str(h.path) || str(h.handoffId) || 'Workspace handoff'}</div>
                <div class="row-sub">
                  {[
                    str(h.sourceCapsuleId) || str(h.targetCapsuleId) ? `${shownApp(str(h.sourceCapsuleId))} -> ${shownApp(str(h.targetCapsuleId))}` : '',
                    typeof h.size === 'number' ? formatSize(h.size) : '',
                    str(h.timestamp) ? relativeTime(str(h.timestamp)) : '',
                  ]
                    .filter(Boolean)
                    .join(' · ')}
                </div>
              </div>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function ProjectPage({ project }: { project: Project }) {
  const runs = projectRuns(project.id);
  const parent = String((project as { parentProjectId?: unknown }).parentProjectId ?? '');
  const parentName = parent ? appState.value?.projects.find((p) => p.id === parent)?.name : '';
  const fromCapture = !!(project as { parentSnapshotId?: unknown }).parentSnapshotId;
  const line = [appName(project.capsuleId) || project.capsuleId, relativeTime(project.updatedAt || project.createdAt)].filter(Boolean).join(' · ');
  const offer = rememberedOffer.value?.projectId === project.id ? rememberedOffer.value : undefined;
  const entries: MenuEntry[] = [
    ...(offer
      ? [
          {
            kind: 'item',
            label: offer.label,
            disabled: runs || launchStarting.value,
            title: runs ? "Close this project's open app first" : undefined,
            onSelect: () => void launch('', '', project.id, { packagePolicy: 'remembered' }),
          } as MenuEntry,
        ]
      : []),
    { kind: 'item', label: 'Rename…', onSelect: () => (renaming.value = true) },
    { kind: 'item', label: 'Show project folder', onSelect: () => openProjectFolder(project) },
    { kind: 'item', label: 'Add files…', onSelect: () => addFiles(project) },
    { kind: 'item', label: 'Save a restore point', onSelect: () => saveRestorePoint(project) },
    { kind: 'item', label: 'Export…', onSelect: () => exportProject(project) },
    { kind: 'item', label: 'Export a support bundle…', onSelect: () => exportSupportBundle(project) },
    {
      kind: 'item',
      label: 'Delete…',
      danger: true,
      disabled: runs,
      title: runs ? "Stop this project's open workspaces before deleting it" : undefined,
      onSelect: () => deleteProject(project),
    },
  ];
  return (
    <section class="project-page" aria-label="Project" data-testid="project-page">
      <header class="project-header">
        <div class="project-title">
          {renaming.value ? <RenameField project={project} /> : <h1>{project.name || 'Untitled project'}</h1>}
          <p>
            {line}
            {parentName ? ` · from ${parentName}` : fromCapture ? ' · from a captured state' : ''}
          </p>
        </div>
        <button type="button" class="button primary" disabled={launchStarting.value || busy.value === 'creating'} onClick={() => void launch()}>
          Open
        </button>
        <Menu label="More actions" trigger={<MoreHorizontal size={18} />} entries={entries} />
      </header>
      <FilesSection project={project} />
      <ProjectSections project={project} />
      <RestorePoints project={project} />
      <Handoffs project={project} />
    </section>
  );
}

function NoProject({ hasProjects, app }: { hasProjects: boolean; app: Capsule | undefined }) {
  return (
    <section class="project-page empty-state">
      <div class="empty-icon" aria-hidden="true">
        <FolderOpen size={26} />
      </div>
      {hasProjects ? (
        <>
          <h2>Choose a project</h2>
          <p>Its files, captured states and restore points appear here.</p>
        </>
      ) : (
        <>
          <h2>{app ? `Start a new ${app.name} project` : 'Start your first project'}</h2>
          <p>Use New to start a blank project, open a file, or import one.</p>
        </>
      )}
    </section>
  );
}

export function HomeView() {
  const state = appState.value;
  const projects = state?.projects ?? [];
  const capsules = state?.catalog.capsules ?? [];
  const selected = projects.find((p) => p.id === selectedProjectId.value);
  const listed = listedProjects(projects, railChoice.value);
  const app = capsules.find((c) => c.id === railChoice.value);
  // Only a project the state still lists: a deleted one has nothing to read.
  useEffect(() => {
    void loadProjectPages(selected?.id ?? '');
  }, [selected?.id, selected?.updatedAt]);
  // Coming back to the home view, and the window's focus while it shows.
  useEffect(() => {
    reloadCapturedStates();
    const onFocus = () => void refreshOnFocus();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);
  return (
    <div class="view home-view" data-testid="home-view">
      <AppRail capsules={capsules} choice={railChoice.value} onChoose={chooseRail} />
      <ProjectColumn capsules={capsules} projects={projects} />
      {selected ? <ProjectPage project={selected} /> : <NoProject hasProjects={listed.length > 0} app={app} />}
      <PromptDialog />
    </div>
  );
}
