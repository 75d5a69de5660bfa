// The showcase section of the project page: the card, the main preview,
// the views and actions, the artifact check, provenance and the files.
import { useEffect, useState } from 'preact/hooks';
import type { Project } from '../bridge/records/project';
import { formatSize } from '../state/format';
import { appState } from '../state/store';
import { launch } from '../state/launch/sequence';
import { launchStarting } from '../state/launch/state';
import { documentAddress, documentFileName } from './documentAddress';
import { ModelViewer } from './ModelViewer';
import { actionText, fileName, layeredEntries, layeredFrame, sortedFiles, trackPlayback, verificationText, type Track } from './showcaseWords';
import {
  downloadShowcaseBundle, downloadShowcaseFile, focusView, forkForShowcase, loadShowcase, openShowcaseFile, showcaseFile,
  showcaseFiles, showcaseState, viewFileIds,
} from './state';

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = (v: unknown) => (Array.isArray(v) ? (v as Rec[]) : []);
const TEXT_TYPES = ['text/plain', 'text/markdown', 'text/csv', 'text/tab-separated-values', 'application/json'];

// A PDF in a frame of the page's own: the page frames only its own
// documents and its apps, so the data address becomes a document of its
// own, at an address that ends in the file's name (the viewer's title and
// save name).
function PdfFrame({ dataUrl, name, title }: { dataUrl: string; name: string; title: string }) {
  const [src, setSrc] = useState<string | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    let release = () => {};
    setSrc(undefined);
    let bytes: Uint8Array;
    try {
      bytes = Uint8Array.from(atob(dataUrl.slice(dataUrl.indexOf(',') + 1)), (c) => c.charCodeAt(0));
    } catch {
      setSrc('');
      return undefined;
    }
    documentAddress(bytes, 'application/pdf', name).then(
      (shown) => {
        if (gone) shown.release();
        else {
          release = shown.release;
          setSrc(shown.url);
        }
      },
      () => !gone && setSrc(''),
    );
    return () => {
      gone = true;
      release();
    };
  }, [dataUrl, name]);
  if (src === undefined) return null;
  if (!src) return <p class="row-sub">Preview is not displayable inline.</p>;
  return <iframe class="showcase-pdf" src={src} title={title} />;
}

function FilePreview({ preview, fit = 'contain', poster, onOpen, loading = 'Loading media preview.' }: { preview?: Rec; fit?: string; poster?: Rec; onOpen?: () => void; loading?: string }) {
  if (!preview) return <p class="row-sub">{loading}</p>;
  if (!preview.available) return <p class="row-sub">{`Preview unavailable: ${str(preview.error)}`}</p>;
  const type = str(preview.mediaType);
  const url = str(preview.dataUrl);
  const label = str(preview.label) || str(preview.path) || str(preview.fileId) || 'Showcase preview';
  const line = [str(preview.kind), preview.width && preview.height ? `${num(preview.width)} x ${num(preview.height)}` : '', preview.sizeBytes ? formatSize(num(preview.sizeBytes)) : '', preview.truncated ? 'Truncated' : '']
    .filter(Boolean)
    .join(' · ');
  let body;
  if (type.startsWith('image/') && url) body = <button type="button" class="showcase-image" onClick={onOpen} title={`Open ${str(preview.path)}`}><img src={url} alt={str(preview.alt) || label} style={{ objectFit: fit === 'natural' ? 'none' : fit }} /></button>;
  else if (type.startsWith('audio/') && url) body = <audio controls src={url} />;
  else if (type.startsWith('video/') && url) body = <video controls src={url} poster={str(poster?.dataUrl) || undefined} style={{ objectFit: fit === 'natural' ? 'none' : fit }} />;
  else if (type === 'application/pdf' && url.startsWith('data:application/pdf;base64,')) body = <PdfFrame dataUrl={url} name={documentFileName(str(preview.path), 'document.pdf')} title={label} />;
  else if (TEXT_TYPES.includes(type) || typeof preview.text === 'string') body = <pre class="showcase-text">{str(preview.text) || 'Empty file'}</pre>;
  else body = <p class="row-sub">Preview is not displayable inline.</p>;
  return (
    <div class="showcase-preview">
      {body}
      <div class="row-sub">
        <strong>{label}</strong>
        {line && ` · ${line}`}
      </div>
    </div>
  );
}

function StemMixer({ view, previews, fileActions }: { view: Rec; previews: Record<string, Rec>; fileActions: (f: Rec | undefined) => preact.JSX.Element | null }) {
  const tracks = list(view.tracks);
  const [state, setState] = useState<Track[]>(() => tracks.map((t) => ({ muted: t.defaultMuted === true, solo: t.defaultSolo === true, volumeDb: typeof t.defaultVolumeDb === 'number' ? t.defaultVolumeDb : 0 })));
  const set = (i: number, change: Partial<Track>) => setState(state.map((t, j) => (j === i ? { ...t, ...change } : t)));
  const master = previews[str(view.masterFileId)];
  return (
    <div class="stem-mixer">
      {view.masterFileId ? <FilePreview preview={master} loading="Loading audio preview." /> : null}
      {tracks.map((t, i) => {
        const play = trackPlayback(state, i);
        const p = previews[str(t.fileId)];
        return (
          <div class="stem-row" key={i} data-track={i}>
            <span class="stem-name">{str(t.label) || `Track ${i + 1}`}</span>
            <button type="button" class="button ghost" aria-pressed={state[i].muted} onClick={() => set(i, { muted: !state[i].muted })}>Mute</button>
            <button type="button" class="button ghost" aria-pressed={state[i].solo} onClick={() => set(i, { solo: !state[i].solo })}>Solo</button>
            <input type="range" min={-36} max={6} step={1} value={state[i].volumeDb} aria-label={`Volume of ${str(t.label) || `Track ${i + 1}`}`} onInput={(e) => set(i, { volumeDb: Number((e.target as HTMLInputElement).value) })} />
            {p?.available && str(p.dataUrl) ? (
              <audio controls src={str(p.dataUrl)} muted={play.muted} ref={(el) => {
                  if (el) el.volume = play.volume;
                }} data-muted={String(play.muted)} />
            ) : (
              <span class="row-sub">{p ? `Preview unavailable: ${str(p.error)}` : 'Loading audio preview.'}</span>
            )}
            {fileActions(undefined)}
          </div>
        );
      })}
    </div>
  );
}

// A layered document: its pages and layers to choose from, the chosen one's
// file (else the document's base file) and a map of where the layers sit.
function LayeredDocument({ view, previews, file, fileActions, onOpen }: {
  view: Rec;
  previews: Record<string, Rec>;
  file: (id: unknown) => Rec | undefined;
  fileActions: (f: Rec | undefined) => preact.JSX.Element | null;
  onOpen: (f: Rec) => void;
}) {
  const entries = layeredEntries(view);
  const [chosenKey, choose] = useState(entries[0]?.key ?? '');
  const chosen = entries.find((e) => e.key === chosenKey) ?? entries[0];
  if (!chosen) return <p class="row-sub">This document names no pages or layers.</p>;
  const shown = file(chosen.fileId) ?? file(view.baseFileId) ?? file(view.primaryFileId) ?? file(view.fileId);
  const frame = layeredFrame(entries, chosen);
  const stroke = Math.max(frame.width, frame.height) / 200;
  // The map shows the page's picture under the layers' own pictures, each
  // where the document places it, once their previews are here.
  const picture = (id: unknown) => {
    const p = previews[str(id)];
    return p?.available && str(p.mediaType).startsWith('image/') ? str(p.dataUrl) : '';
  };
  const page = chosen.kind === 'page' ? chosen : entries.find((e) => e.kind === 'page');
  const backdrop = picture(page?.fileId) || picture(view.baseFileId);
  return (
    <div class="layered-document">
      <div class="layered-entries" role="group" aria-label="Choose a page or layer">
        {(['page', 'layer'] as const).map((kind) =>
          entries.some((e) => e.kind === kind) ? (
            <div class="list" key={kind}>
              <div class="row-sub">{kind === 'page' ? 'Pages' : 'Layers'}</div>
              {entries.filter((e) => e.kind === kind).map((e) => (
                <button type="button" key={e.key} class="list-row row-button" aria-pressed={e.key === chosen.key} data-entry={e.key} onClick={() => choose(e.key)}>
                  <div class="row-main">
                    <div class="row-title">{e.label}</div>
                    <div class="row-sub">{e.line}</div>
                  </div>
                </button>
              ))}
            </div>
          ) : null,
        )}
      </div>
      <div class="layered-detail" data-chosen={chosen.key}>
        <div class="row-title">{`${chosen.label} · ${chosen.line}`}</div>
        {shown ? <FilePreview preview={previews[str(shown.id)]} loading="Loading document preview." onOpen={() => onOpen(shown)} /> : <p class="row-sub">Showcase file unavailable</p>}
        {fileActions(shown)}
        <svg class="layered-map" viewBox={`0 0 ${frame.width} ${frame.height}`} role="img" aria-label={`Layers on ${frame.width} x ${frame.height}`}>
          {backdrop && <image href={backdrop} x={0} y={0} width={frame.width} height={frame.height} preserveAspectRatio="none" />}
          {entries.filter((e) => e.bounds && picture(e.fileId)).map((e) => (
            <image key={`picture-${e.key}`} href={picture(e.fileId)} x={e.bounds!.x} y={e.bounds!.y} width={e.bounds!.width} height={e.bounds!.height} preserveAspectRatio="none" />
          ))}
          <rect x={0} y={0} width={frame.width} height={frame.height} class="page-frame" stroke-width={stroke} />
          {entries.filter((e) => e.bounds).map((e) => (
            <rect key={e.key} x={e.bounds!.x} y={e.bounds!.y} width={Math.max(e.bounds!.width, stroke)} height={Math.max(e.bounds!.height, stroke)} stroke-width={stroke}
              class={e.key === chosen.key ? 'layer chosen' : 'layer'} data-entry={e.key} onClick={() => choose(e.key)}>
              <title>{e.label}</title>
            </rect>
          ))}
        </svg>
      </div>
    </div>
  );
}

function FocusedView({ project, view, showcase }: { project: Project; view: Rec; showcase: Rec }) {
  const previews = showcaseState.value.filePreviews;
  const file = (id: unknown) => showcaseFile(showcase, id);
  const fileActions = (f: Rec | undefined) =>
    f?.exists ? (
      <span class="file-actions">
        <button type="button" class="button ghost" onClick={() => void openShowcaseFile(project.id, f)}>Open</button>
        <button type="button" class="button ghost" disabled={showcaseState.value.downloading} onClick={() => void downloadShowcaseFile(project.id, f)}>Download</button>
      </span>
    ) : null;
  const first = viewFileIds(view)[0];
  let body;
  switch (view.type) {
    case 'scene-3d': {
      const model = file(view.modelFileId ?? view.fileId);
      body = (
        <ModelViewer
          model={previews[str(model?.id)]}
          poster={previews[str(view.posterFileId)]}
          view={view}
          file={model}
          onOpen={model ? () => void openShowcaseFile(project.id, model) : undefined}
          onDownload={model ? () => void downloadShowcaseFile(project.id, model) : undefined}
        />
      );
      break;
    }
    case 'stem-mixer':
      body = <StemMixer key={str(view.id)} view={view} previews={previews} fileActions={fileActions} />;
      break;
    case 'gallery':
      body = (
        <div class={`showcase-gallery ${str(view.layout)}`}>
          {list(view.items).map((item, i) => (
            <figure key={i}>
              <FilePreview preview={previews[str(item.fileId)]} />
              <figcaption>{str(item.label) || str(item.caption) || `Gallery item ${i + 1}`}</figcaption>
              {fileActions(file(item.fileId))}
            </figure>
          ))}
        </div>
      );
      break;
    case 'layered-document':
      body = <LayeredDocument key={str(view.id)} view={view} previews={previews} file={file} fileActions={fileActions} onOpen={(f) => void openShowcaseFile(project.id, f)} />;
      break;
    case 'source-bundle': {
      const files = viewFileIds(view).map(file).filter((f): f is Rec => !!f);
      body = (
        <div class="list">
          {files.map((f, i) => <div class="list-row" key={i}><span class="row-main">{str(f.path)}</span>{fileActions(f)}</div>)}
          <button type="button" class="button" disabled={showcaseState.value.downloading} onClick={() => void downloadShowcaseBundle(project.id, files)}>Download the bundle</button>
        </div>
      );
      break;
    }
    case 'timeline': {
      const duration = num(view.durationSeconds) || 1;
      const at = (s: number) => `${Math.min(100, Math.max(0, (s / duration) * 100))}%`;
      body = (
        <div class="showcase-timeline">
          {list(view.markers).map((m, i) => <span class="marker" key={`m${i}`} style={{ left: at(num(m.timeSeconds)) }}>{str(m.label) || `Marker ${i + 1}`}</span>)}
          {list(view.tracks).flatMap((t) => list(t.clips)).map((c, i) => <span class="clip" key={`c${i}`} style={{ left: at(num(c.startSeconds)), width: at(num(c.durationSeconds)) }}>{str(c.label) || `Clip ${i + 1}`}</span>)}
          {list(view.annotations).map((a, i) => <span class="annotation" key={`a${i}`}>{str(a.label) || `Annotation ${i + 1}`}</span>)}
        </div>
      );
      break;
    }
    default: {
      const f = file(first);
      body = (
        <>
          <FilePreview preview={previews[str(f?.id)]} fit={str(view.fit) || 'contain'} poster={previews[str(view.posterFileId)]} onOpen={f ? () => void openShowcaseFile(project.id, f) : undefined} loading={view.type === 'waveform' ? 'Loading audio preview.' : 'Loading media preview.'} />
          {fileActions(f)}
        </>
      );
    }
  }
  return (
    <div class="showcase-focus" data-view={str(view.id)}>
      <h3>{str(view.label) || str(view.caption) || str(view.id) || 'Showcase view'}</h3>
      {body}
    </div>
  );
}

export function Showcase({ project }: { project: Project }) {
  const state = showcaseState.value;
  if (state.projectId !== project.id) return null;
  const s = state.showcase;
  if (!s) return null;
  const files = showcaseFiles(s);
  const views = list(s.views);
  const card = (s.card ?? {}) as Rec;
  const app = (s.app ?? {}) as Rec;
  const title = str(card.title) || str(s.title) || project.name || 'Showcase';
  const subtitle = str(card.subtitle) || [str(app.displayName) || str(app.id), str(app.family)].filter(Boolean).join(' · ') || 'Project exhibit';
  const focused = views.find((v) => v.id === state.focusedView);
  const manifestFile = { area: s.manifestArea, areaPath: s.manifestAreaPath };
  const ownApp = appState.value?.catalog.capsules.find((c) => c.id === project.capsuleId)?.appId ?? '';
  const provenance = (s.provenance ?? {}) as Rec;
  const actions = list(s.actions).flatMap((a) => {
    const f = showcaseFile(s, a.fileId);
    const v = views.find((x) => x.id === a.viewId);
    if (a.type === 'download-file') {
      if (!f?.exists) return [];
      return [{ a, ...actionText(a, f, v, 1), run: () => void downloadShowcaseFile(project.id, f), download: true }];
    }
    if (a.type === 'download-bundle') {
      const ids = [str(a.fileId), ...(v ? viewFileIds(v) : [])].filter(Boolean);
      const bundle = [...new Set(ids)].map((id) => showcaseFile(s, id)).filter((x): x is Rec => !!x?.exists);
      if (bundle.length === 0) return [];
      return [{ a, ...actionText(a, f, v, bundle.length), run: () => void downloadShowcaseBundle(project.id, bundle), download: true }];
    }
    if (a.type === 'focus-view') return v ? [{ a, ...actionText(a, f, v, 0), run: () => focusView(project.id, str(v.id)), download: false }] : [];
    if (a.type === 'open-app' || a.type === 'remix') {
      if (!f) return [];
      const own = a.type === 'open-app' && (!str(a.appId) || str(a.appId) === ownApp);
      return [{ a, ...actionText(a, f, v, 0), run: () => (own ? void launch('', '', project.id) : void forkForShowcase(project.id, str(a.id))), download: false, opens: true }];
    }
    return [];
  });
  const checkLines = verificationText(state.verification);
  return (
    <section class="project-section showcase" aria-label="Showcase" data-testid="showcase">
      <div class="section-head">
        <h2>Showcase</h2>
        <button type="button" class="button ghost" onClick={() => void loadShowcase(project.id)}>Refresh showcase</button>
      </div>
      <div class="showcase-body">
        {str(s.error) && <p class="section-error" role="alert">{str(s.error)}</p>}
        {s.available === true && (
          <>
            <div class="showcase-card" style={str(card.accentColor) ? { borderColor: str(card.accentColor) } : undefined}>
              <div>
                <h3>{title}</h3>
                <p class="row-sub">{subtitle}</p>
              </div>
              <button type="button" class="button ghost" onClick={() => void openShowcaseFile(project.id, manifestFile)}>Open showcase manifest</button>
              {str(s.summary) && <p>{str(s.summary)}</p>}
            </div>
            {state.preview && <FilePreview preview={state.preview} onOpen={() => { const f = showcaseFile(s, state.preview?.fileId); if (f) void openShowcaseFile(project.id, f); }} />}
            {views.length > 0 && (
              <div class="list showcase-views">
                {views.map((v, i) => {
                  const firstFile = showcaseFile(s, viewFileIds(v)[0]);
                  const usable = !!firstFile?.exists;
                  const counts = [
                    str(v.type),
                    v.layout ? `layout ${str(v.layout)}` : '',
                    v.downloadMode ? `download ${str(v.downloadMode)}` : '',
                    v.durationSeconds ? `${num(v.durationSeconds)} s` : '',
                    list(v.items).length ? `${list(v.items).length} items` : '',
                    list(v.layers).length ? `${list(v.layers).length} layers` : '',
                    list(v.pages).length ? `${list(v.pages).length} pages` : '',
                    list(v.tracks).length ? `${list(v.tracks).length} tracks` : '',
                    firstFile ? fileName(firstFile) : '',
                  ].filter(Boolean).join(' · ');
                  return (
                    <button type="button" key={i} class="list-row row-button" disabled={!usable} title={usable ? undefined : 'Showcase view unavailable'} aria-pressed={v.id === state.focusedView} onClick={() => focusView(project.id, str(v.id))}>
                      <div class="row-main">
                        <div class="row-title">{str(v.label) || str(v.caption) || str(v.id) || 'Showcase view'}</div>
                        <div class="row-sub">{counts}</div>
                      </div>
                    </button>
                  );
                })}
              </div>
            )}
            {focused && <FocusedView project={project} view={focused} showcase={s} />}
            {actions.length > 0 && (
              <div class="showcase-actions">
                {actions.map((x, i) => (
                  <button type="button" key={i} class="button" title={x.title} disabled={(x.download && state.downloading) || ('opens' in x && launchStarting.value)} onClick={x.run}>{x.label}</button>
                ))}
              </div>
            )}
            {checkLines.length > 0 && <div class="showcase-check">{checkLines.map((l, i) => <p key={i} class={i ? 'row-sub' : ''}>{l}</p>)}</div>}
            {(provenance.generator || provenance.sourceRunId) && (
              <dl class="showcase-provenance">
                {str(provenance.generator) && (<><dt>Generator</dt><dd>{[str(provenance.generator), str(provenance.generatorVersion)].filter(Boolean).join(' ')}</dd></>)}
                {str(provenance.sourceRunId) && (<><dt>Run</dt><dd>{str(provenance.sourceRunId)}</dd></>)}
              </dl>
            )}
            {list(s.warnings).length > 0 && <div class="showcase-warnings">{(s.warnings as unknown[]).map((w, i) => <p key={i} class="row-sub">{String(w)}</p>)}</div>}
            <div class="list showcase-files">
              {sortedFiles(files, str(s.primaryFileId)).map((f, i) => (
                <div class="list-row" key={i}>
                  <button type="button" class="row-main row-button" disabled={!f.exists} title={f.exists ? `Open ${str(f.path)}` : str(f.error) || 'Showcase file unavailable'} onClick={() => void openShowcaseFile(project.id, f)}>
                    <div class="row-title">{fileName(f)}</div>
                    <div class="row-sub">{`${str(f.kind)} · ${str(f.path)} · ${f.exists ? formatSize(num(f.sizeBytes)) : str(f.error) || 'Unavailable'}`}</div>
                  </button>
                  <button type="button" class="button ghost" disabled={!f.exists || state.downloading} onClick={() => void downloadShowcaseFile(project.id, f)}>Download</button>
                </div>
              ))}
            </div>
          </>
        )}
      </div>
    </section>
  );
}
