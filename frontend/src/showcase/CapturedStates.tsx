// The captured-states section of the project page: the timeline, the open
// entry with its picture, actions and files, the details dialog and the
// picture viewer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Camera, ChevronDown, ChevronRight, MoreHorizontal } from 'lucide-preact';
import type { Project } from '../bridge/records/project';
import { Dialog } from '../ui/Dialog';
import { Fold } from '../ui/Fold';
import { Menu } from '../ui/Menu';
import { askConfirm } from '../state/dialogs';
import { appearance } from '../state/store';
import { relativeTime } from '../state/words';
import { PreviewSurface, projectPreviews } from '../previews';
import type { CaptureEntry } from './captures';
import {
  capturedState, deleteCapture, downloadCaptureFile, launching, newProjectFromHere, openFromHere, saveDetails,
} from './state';

const mode = () => (String(appearance.value).includes('light') ? 'light' : 'dark');

function preparedFor(entry: CaptureEntry) {
  return projectPreviews.value.captures.find((c) => c.id === entry.id);
}

function Picture({ project, entry, showsPreview, onEnlarge }: { project: Project; entry: CaptureEntry; showsPreview: boolean; onEnlarge: () => void }) {
  const prepared = preparedFor(entry);
  const access = projectPreviews.value.access;
  const hasPreview = showsPreview && !!prepared?.projectPreview && !!access;
  const [choice, setChoice] = useState<'screenshot' | 'preview'>('preview');
  const showing = hasPreview && (choice === 'preview' || !entry.thumbnail) ? 'preview' : 'screenshot';
  if (!entry.thumbnail && !hasPreview) {
    const note = entry.status || (showsPreview && projectPreviews.value.preparing ? 'Getting the preview ready…' : 'No preview');
    return <p class="capture-note">{note}</p>;
  }
  return (
    <div class="capture-picture">
      {entry.thumbnail && hasPreview && (
        <div class="segmented" role="group" aria-label="Picture">
          <button type="button" aria-pressed={showing === 'screenshot'} onClick={() => setChoice('screenshot')}>Screenshot</button>
          <button type="button" aria-pressed={showing === 'preview'} onClick={() => setChoice('preview')}>Preview</button>
        </div>
      )}
      {showing === 'preview' ? (
        <PreviewSurface projectId={project.id} capture={prepared!} access={access!} presentation="compact" mode={mode()} onOpenProject={() => openFromHere(project.id, entry)} />
      ) : (
        <img class="capture-shot" src={entry.thumbnail} alt={`Screenshot of ${entry.title}`} />
      )}
      <button type="button" class="button ghost" onClick={onEnlarge}>{showing === 'preview' ? 'Full preview' : 'Enlarge'}</button>
    </div>
  );
}

function DetailsDialog({ project, entry, onClose }: { project: Project; entry: CaptureEntry; onClose: () => void }) {
  const [title, setTitle] = useState(entry.title || entry.summary);
  const [notes, setNotes] = useState(entry.notes);
  const [visible, setVisible] = useState(entry.visible);
  const save = async () => {
    if (await saveDetails(project.id, entry, { title, notes, visible })) onClose();
    else onClose();
  };
  return (
    <Dialog
      title="Captured state details"
      onCancel={onClose}
      testId="capture-details"
      actions={
        <>
          <button type="button" class="button" onClick={onClose}>Cancel</button>
          <button type="button" class="button primary" onClick={save}>Save</button>
        </>
      }
    >
      <label class="field">
        <span class="field-label">Title</span>
        <input data-autofocus value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">Notes</span>
        <textarea rows={3} value={notes} onInput={(e) => setNotes((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="switch-field">
        <input type="checkbox" role="switch" checked={visible} onChange={(e) => setVisible((e.target as HTMLInputElement).checked)} />
        <span>Visible</span>
      </label>
    </Dialog>
  );
}

function Viewer({ project, entries, start, showsPreview, onClose }: { project: Project; entries: CaptureEntry[]; start: number; showsPreview: boolean; onClose: (key: string) => void }) {
  const pictured = entries.filter((e) => e.thumbnail || (showsPreview && preparedFor(e)?.projectPreview));
  const [at, setAt] = useState(Math.max(0, pictured.findIndex((e) => e.key === entries[start]?.key)));
  const [choice, setChoice] = useState<'screenshot' | 'preview'>('preview');
  const entry = pictured[at];
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if ((e.target as HTMLElement | null)?.closest?.('.preview-surface')) return;
      if (e.key === 'Escape') onClose(entry?.key ?? '');
      if (e.key === 'ArrowLeft') setAt((i) => Math.max(0, i - 1));
      if (e.key === 'ArrowRight') setAt((i) => Math.min(pictured.length - 1, i + 1));
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [pictured.length, entry?.key]);
  if (!entry) return null;
  const prepared = preparedFor(entry);
  const access = projectPreviews.value.access;
  const hasPreview = showsPreview && !!prepared?.projectPreview && !!access;
  const showing = hasPreview && (choice === 'preview' || !entry.thumbnail) ? 'preview' : 'screenshot';
  return (
    <div class="picture-viewer" role="dialog" aria-modal="true" aria-label={entry.title} onClick={(e) => e.target === e.currentTarget && onClose(entry.key)}>
      <div class="viewer-card" ref={box}>
        <header class="viewer-head">
          <div>
            <h2>{entry.title}</h2>
            <p>{`${relativeTime(entry.when)} · ${at + 1} of ${pictured.length}`}</p>
          </div>
          {entry.thumbnail && hasPreview && (
            <div class="segmented" role="group" aria-label="Picture">
              <button type="button" aria-pressed={showing === 'screenshot'} onClick={() => setChoice('screenshot')}>Screenshot</button>
              <button type="button" aria-pressed={showing === 'preview'} onClick={() => setChoice('preview')}>Preview</button>
            </div>
          )}
          <button type="button" class="button" disabled={at === 0} onClick={() => setAt(at - 1)}>Newer</button>
          <button type="button" class="button" disabled={at === pictured.length - 1} onClick={() => setAt(at + 1)}>Older</button>
          <button type="button" class="button primary" data-autofocus onClick={() => onClose(entry.key)}>Close</button>
        </header>
        <div class="viewer-body">
          {showing === 'preview' ? (
            <PreviewSurface projectId={project.id} capture={prepared!} access={access!} presentation="overview" mode={mode()} onOpenProject={() => openFromHere(project.id, entry)} />
          ) : (
            <img src={entry.thumbnail} alt={`Screenshot of ${entry.title}`} />
          )}
        </div>
      </div>
    </div>
  );
}

export function CapturedStates({ project, showsPreview }: { project: Project; showsPreview: boolean }) {
  const state = capturedState.value;
  const mine = state.projectId === project.id ? state : undefined;
  const entries = mine?.entries ?? [];
  const [openKey, setOpenKey] = useState<string | null | undefined>(undefined);
  const [editing, setEditing] = useState<CaptureEntry | undefined>();
  const [viewing, setViewing] = useState<number | undefined>();
  useEffect(() => setOpenKey(undefined), [project.id]);
  const open = openKey === undefined ? entries[0]?.key : openKey;
  const rows = useRef<Record<string, HTMLButtonElement | null>>({});
  const remove = async (entry: CaptureEntry) => {
    if (await askConfirm('Delete this captured state?', "It is removed from the project's timeline on this computer.", 'Delete', true)) await deleteCapture(project.id, entry);
  };
  return (
    <section class="project-section captured-states" aria-label="Captured states" data-testid="captured-states">
      <div class="section-head">
        <h2>Captured states</h2>
        {entries.length > 0 && <span class="section-summary">{entries.length === 1 ? '1 state' : `${entries.length} states`}</span>}
      </div>
      {mine?.sectionError && <p class="section-error" role="alert">{mine.sectionError}</p>}
      {mine?.notice && <p class="section-notice" role="status">{mine.notice}</p>}
      {!mine?.loaded ? (
        <p class="section-empty">Reading captured states…</p>
      ) : mine.readError ? (
        <p class="section-empty">{mine.readError}</p>
      ) : entries.length === 0 ? (
        <p class="section-empty">{(typeof mine.doc?.error === 'string' && mine.doc.error) || 'No captured states yet.'}</p>
      ) : (
        <div class="list capture-list">
          {entries.map((entry, i) => {
            const isOpen = entry.key === open;
            return (
              <div class={`capture-entry${isOpen ? ' open' : ''}`} key={entry.key} data-capture={entry.id}>
                <button
                  type="button"
                  class="list-row row-button capture-row"
                  aria-expanded={isOpen}
                  ref={(el) => {
                    rows.current[entry.key] = el;
                  }}
                  onClick={() => setOpenKey(isOpen ? null : entry.key)}
                >
                  {isOpen ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
                  <div class="row-icon capture-thumb" aria-hidden="true">{entry.thumbnail ? <img src={entry.thumbnail} alt="" /> : <Camera size={18} />}</div>
                  <div class="row-main">
                    <div class="row-title">{entry.title}</div>
                    <div class="row-sub">{`${entry.visible ? '' : 'Hidden · '}${entry.status || relativeTime(entry.when)}`}</div>
                  </div>
                </button>
                {isOpen && (
                  <div class="capture-body">
                    <Picture project={project} entry={entry} showsPreview={showsPreview} onEnlarge={() => setViewing(i)} />
                    {(entry.notes || (entry.summary && entry.summary !== entry.title)) && <p class="capture-notes">{entry.notes || entry.summary}</p>}
                    <div class="capture-actions">
                      <button
                        type="button"
                        class="button primary"
                        title="Open the app from this captured state"
                        disabled={!entry.restorable || launching()}
                        onClick={() => openFromHere(project.id, entry)}
                      >
                        Open from here
                      </button>
                      <Menu
                        label="Captured state actions"
                        trigger={<MoreHorizontal size={16} />}
                        entries={[
                          { kind: 'item', label: 'New project from here', onSelect: () => void newProjectFromHere(project.id, entry) },
                          { kind: 'item', label: 'Edit details…', onSelect: () => setEditing(entry) },
                          { kind: 'separator' },
                          { kind: 'item', label: 'Delete…', onSelect: () => void remove(entry) },
                        ]}
                      />
                    </div>
                    {entry.files.length > 0 && (
                      <Fold title="Files" summary={entry.files.length === 1 ? '1 file' : `${entry.files.length} files`}>
                        <div class="list">
                          {entry.files.map((f) => (
                            <div class="list-row" key={f.path}>
                              <div class="row-main"><div class="row-title">{f.path}</div></div>
                              <button
                                type="button"
                                class="button ghost"
                                disabled={!f.blob}
                                title={f.blob ? undefined : 'This state kept no copy of this file'}
                                onClick={() => void downloadCaptureFile(project.id, entry, f.path)}
                              >
                                Download this state's copy
                              </button>
                            </div>
                          ))}
                        </div>
                      </Fold>
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
      {editing && <DetailsDialog project={project} entry={editing} onClose={() => setEditing(undefined)} />}
      {viewing !== undefined && (
        <Viewer
          project={project}
          entries={entries}
          start={viewing}
          showsPreview={showsPreview}
          onClose={(key) => {
            setViewing(undefined);
            rows.current[key]?.focus();
          }}
        />
      )}
    </section>
  );
}
