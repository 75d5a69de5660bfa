// The page's own file dialog, for the browser (the window shows the
// desktop's): open one or several files, choose a folder, or save, over
// this computer's folders as Tavrel lists them.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ArrowUp, Briefcase, Download, File, FileText, Folder, House, Monitor } from 'lucide-preact';
import { answerDialog, filePlaces, listFolder, pathKind, type DialogRequest, type FolderListing, type Place } from '../bridge/files';
import { chooseLabel, dialogAnswered, dialogRequests, joinPath, lastFolder, modifiedText, removeDialogRequest, shownEntries } from '../state/fileDialogs';
import { Dialog } from '../ui/Dialog';
import { askConfirm } from '../state/dialogs';
import { formatSize } from '../state/format';
import { failureText } from '../state/messages';
import './fileChooser.css';

const placeIcon = (name: string) => {
  switch (name) {
    case 'Home':
      return <House size={16} aria-hidden="true" />;
    case 'Desktop':
      return <Monitor size={16} aria-hidden="true" />;
    case 'Documents':
      return <FileText size={16} aria-hidden="true" />;
    case 'Downloads':
      return <Download size={16} aria-hidden="true" />;
    default:
      return <Briefcase size={16} aria-hidden="true" />;
  }
};

const baseName = (p: string) => p.replace(/\/+$/, '').split('/').pop() ?? '';
const parentOf = (p: string) => {
  const cut = p.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : p.slice(0, cut);
};

export function FileChooserDialog() {
  const request = dialogRequests.value[0];
  if (!request) return null;
  return <FileChooser key={request.id} request={request} />;
}

function FileChooser({ request }: { request: DialogRequest }) {
  const saving = request.kind === 'saveFile';
  const foldersOnly = request.kind === 'chooseFolder';
  const multiple = request.kind === 'openFiles';
  const [places, setPlaces] = useState<Place[]>([]);
  const [listing, setListing] = useState<FolderListing | undefined>();
  const [pathText, setPathText] = useState('');
  const [error, setError] = useState('');
  const [hidden, setHidden] = useState(false);
  const [filterIndex, setFilterIndex] = useState(0);
  const [selected, setSelected] = useState<string[]>([]);
  const [focusIndex, setFocusIndex] = useState(0);
  const [name, setName] = useState(request.defaultName);
  const [working, setWorking] = useState(false);
  const list = useRef<HTMLDivElement>(null);

  const filter = filterIndex < request.filters.length ? request.filters[filterIndex] : undefined;
  const entries = useMemo(() => shownEntries(listing?.entries ?? [], { foldersOnly, filter }), [listing, foldersOnly, filter]);
  const folder = listing?.path ?? '';

  const open = async (path: string, showHidden = hidden) => {
    try {
      const l = await listFolder(path, showHidden);
      setListing(l);
      setPathText(l.path);
      setSelected([]);
      setFocusIndex(0);
      setError(l.truncated ? 'This folder holds more entries than the list shows.' : '');
      return true;
    } catch (e) {
      setError(failureText(e));
      return false;
    }
  };

  useEffect(() => {
    void (async () => {
      let home = '';
      try {
        const p = await filePlaces();
        setPlaces(p.places);
        home = p.home;
      } catch (e) {
        setError(failureText(e));
      }
      if (!(lastFolder.value && (await open(lastFolder.value)))) await open(home || '/');
    })();
  }, []);

  const finish = async (paths: string[] | null) => {
    setWorking(true);
    try {
      dialogAnswered(request.id, !!paths);
      await answerDialog(request.id, paths);
      if (paths && folder) lastFolder.value = folder;
      removeDialogRequest(request.id);
    } catch (e) {
      dialogAnswered(request.id, false);
      if (!paths) removeDialogRequest(request.id);
      else setError(failureText(e));
    } finally {
      setWorking(false);
    }
  };

  const cancel = () => void finish(null);

  const save = async (target: string) => {
    const kind = await pathKind(target).catch(() => '');
    if (kind === 'folder') return void open(target);
    if (kind === 'file') {
      const yes = await askConfirm(
        `Replace ${baseName(target)}?`,
        `A file named ${baseName(target)} is already in ${parentOf(target)}. Replacing it overwrites what it holds.`,
        'Replace',
        true,
      );
      if (!yes) return;
    }
    await finish([target]);
  };

  // Opens a folder, or chooses a file, as a double click or Enter does.
  const activate = (entryName: string) => {
    const e = entries.find((x) => x.name === entryName);
    if (!e) return;
    const p = joinPath(folder, e.name);
    if (e.kind === 'folder') void open(p);
    else if (saving) void save(p);
    else if (!foldersOnly) void finish([p]);
  };

  const primary = () => {
    setError('');
    if (saving) {
      const n = name.trim();
      if (!n) return setError('Give the file a name.');
      if (n.includes('/')) return setError('A name holds no "/".');
      return void save(joinPath(folder, n));
    }
    const chosen = entries.filter((e) => selected.includes(e.name));
    if (foldersOnly) {
      const one = chosen.find((e) => e.kind === 'folder');
      return void finish([one ? joinPath(folder, one.name) : folder]);
    }
    const files = chosen.filter((e) => e.kind !== 'folder');
    if (files.length === 0) {
      const into = chosen.find((e) => e.kind === 'folder');
      if (into) return void open(joinPath(folder, into.name));
      return setError(multiple ? 'Choose one or more files first.' : 'Choose a file first.');
    }
    void finish((multiple ? files : files.slice(0, 1)).map((e) => joinPath(folder, e.name)));
  };

  const goToPath = async () => {
    const raw = pathText.trim();
    if (!raw) return;
    const target = raw.startsWith('/') ? raw : joinPath(folder || '/', raw);
    const kind = await pathKind(target).catch(() => '');
    if (kind === 'folder') return void open(target);
    if (kind === 'file' && !foldersOnly) {
      if (saving) return void save(target);
      return void finish([target]);
    }
    if (saving && kind === '' && (await pathKind(parentOf(target)).catch(() => '')) === 'folder') return void save(target);
    setError(kind === '' ? `There is nothing at ${target}.` : `${target} can't be chosen here.`);
  };

  const choose = (entryName: string, e: MouseEvent | KeyboardEvent) => {
    const index = entries.findIndex((x) => x.name === entryName);
    setFocusIndex(index);
    const entry = entries[index];
    if (saving && entry && entry.kind !== 'folder') setName(entry.name);
    if (multiple && (e.ctrlKey || e.metaKey)) {
      setSelected((s) => (s.includes(entryName) ? s.filter((n) => n !== entryName) : [...s, entryName]));
    } else if (multiple && e.shiftKey && selected.length > 0) {
      const anchor = entries.findIndex((x) => x.name === selected[0]);
      const [a, b] = anchor < index ? [anchor, index] : [index, anchor];
      setSelected(entries.slice(a, b + 1).map((x) => x.name));
    } else {
      setSelected([entryName]);
    }
  };

  const onListKey = (e: KeyboardEvent) => {
    if (entries.length === 0) {
      if (e.key === 'Backspace' && listing?.parent) void open(listing.parent);
      return;
    }
    const move = (to: number) => {
      e.preventDefault();
      const i = Math.max(0, Math.min(entries.length - 1, to));
      choose(entries[i].name, e);
      list.current?.querySelectorAll<HTMLElement>('[role="option"]')[i]?.scrollIntoView({ block: 'nearest' });
    };
    if (e.key === 'ArrowDown') move(focusIndex + 1);
    else if (e.key === 'ArrowUp' && e.altKey) {
      e.preventDefault();
      if (listing?.parent) void open(listing.parent);
    } else if (e.key === 'ArrowUp') move(focusIndex - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(entries.length - 1);
    else if (e.key === 'Enter') {
      e.preventDefault();
      activate(entries[focusIndex]?.name ?? '');
    } else if (e.key === 'Backspace') {
      e.preventDefault();
      if (listing?.parent) void open(listing.parent);
    } else if (e.key === ' ' && multiple) {
      e.preventDefault();
      const n = entries[focusIndex]?.name;
      if (n) setSelected((s) => (s.includes(n) ? s.filter((x) => x !== n) : [...s, n]));
    }
  };

  return (
    <Dialog
      title={request.title || 'Choose a file'}
      onCancel={cancel}
      testId="file-chooser"
      boxClass="file-chooser"
      actions={
        <>
          <button type="button" class="button" onClick={cancel} disabled={working}>
            Cancel
          </button>
          <button type="button" class="button primary" onClick={primary} disabled={working} data-testid="file-chooser-primary">
            {chooseLabel(request)}
          </button>
        </>
      }
    >
      <div class="chooser-chooser-body">
        <nav class="chooser-places" aria-label="Places">
          {places.map((p) => (
            <button
              type="button"
              key={p.path}
              class={`chooser-place${folder === p.path ? ' current' : ''}`}
              onClick={() => void open(p.path)}
              title={p.path}
            >
              {placeIcon(p.name)}
              <span>{p.name}</span>
            </button>
          ))}
        </nav>
        <div class="chooser-main">
          <div class="chooser-toolbar">
            <button
              type="button"
              class="icon-button"
              aria-label="Up one folder"
              title="Up one folder"
              disabled={!listing?.parent}
              onClick={() => listing?.parent && void open(listing.parent)}
            >
              <ArrowUp size={16} aria-hidden="true" />
            </button>
            <input
              class="chooser-path"
              aria-label="Folder or file path"
              value={pathText}
              spellcheck={false}
              onInput={(e) => setPathText((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void goToPath();
                }
              }}
            />
          </div>
          <div
            ref={list}
            class="chooser-list"
            role="listbox"
            aria-label={folder ? `Contents of ${baseName(folder) || folder}` : 'Folder contents'}
            aria-multiselectable={multiple}
            tabIndex={0}
            data-autofocus={saving ? undefined : true}
            onKeyDown={onListKey}
          >
            {entries.length === 0 && <p class="chooser-empty">{listing ? (foldersOnly ? 'No folders here.' : 'Nothing to choose here.') : 'Reading the folder…'}</p>}
            {entries.map((e, i) => (
              <div
                key={e.name}
                role="option"
                aria-selected={selected.includes(e.name)}
                class={`chooser-row${selected.includes(e.name) ? ' selected' : ''}${i === focusIndex ? ' focused' : ''}`}
                data-testid="chooser-row"
                data-name={e.name}
                onClick={(ev) => choose(e.name, ev)}
                onDblClick={() => activate(e.name)}
              >
                {e.kind === 'folder' ? <Folder size={16} aria-hidden="true" class="chooser-icon folder" /> : <File size={16} aria-hidden="true" class="chooser-icon" />}
                <span class="chooser-name">{e.name}</span>
                <span class="chooser-size">{e.kind === 'file' ? formatSize(e.size) : ''}</span>
                <span class="chooser-time">{modifiedText(e.modified)}</span>
              </div>
            ))}
          </div>
          <div class="chooser-options">
            <label class="chooser-hidden">
              <input
                type="checkbox"
                checked={hidden}
                onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  setHidden(on);
                  if (folder) void open(folder, on);
                }}
              />
              Show hidden files
            </label>
            {request.filters.length > 0 && !foldersOnly && (
              <label class="chooser-filter">
                <span>Show</span>
                <select value={String(filterIndex)} onChange={(e) => setFilterIndex(Number((e.target as HTMLSelectElement).value))}>
                  {request.filters.map((f, i) => (
                    <option key={f.pattern} value={String(i)}>
                      {f.name || f.pattern}
                    </option>
                  ))}
                  <option value={String(request.filters.length)}>All files</option>
                </select>
              </label>
            )}
          </div>
          {saving && (
            <label class="chooser-save-name">
              <span>Name</span>
              <input
                value={name}
                data-autofocus
                spellcheck={false}
                onInput={(e) => setName((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    primary();
                  }
                }}
              />
            </label>
          )}
          {error && (
            <p class="chooser-error" role="alert" data-testid="file-chooser-error">
              {error}
            </p>
          )}
        </div>
      </div>
    </Dialog>
  );
}
