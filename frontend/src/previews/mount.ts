// Mounting a preview as a surface: the prepared value checked against what
// preparation authorised, the manifest read again and verified, the assets
// the presentation needs fetched and checked, and the view drawn inside a
// shadow root.
import { FINGERPRINT, HEX64, asBytes, decodeJson, hasDigest, isObject, nonEmpty, sameJson, sha256Hex, wholeSize } from './bytes';
import { SURFACE_ERROR_CODE as C, SurfaceError } from './errors';
import type { AssetDeclaration } from './integrity';
import { AssetRuntime, type ResolveAsset, type VerifiedAsset } from './assets';
import { PREPARED_FORMAT, PREPARED_PROJECT_PREVIEW_RESOLVER_CONCURRENCY, PROJECT_PREVIEW_PRESENTATION, SURFACE_ID, SURFACE_VERSION, type Presentation } from '../contract/previewManifest';
import { Limiter, OnceEach } from './runtime';
import { validateSessionPreview } from './validate';
import { neededAssets } from './views/needs';
import { renderView } from './views/render';
import type { Pausable, ViewContext } from './views/context';
import { surfaceStyle, type Theme } from './views/style';

type Rec = Record<string, unknown>;

export type SurfaceEvent =
  | { type: 'ready'; surface: string }
  | { type: 'error'; surface: string; code: string; message: string }
  | { type: 'request-host-action'; surface: string; action: 'open-project' }
  | { type: 'inspect'; surface: string; entityId: string; entityKind: string };

export interface MountHandle {
  ready: Promise<void>;
  pause(): void;
  resume(): void;
  dispose(): void;
}

export interface SurfaceRequest {
  container: HTMLElement;
  surface: { id: string; version: number; presentation: string };
  input: unknown;
  resolveAsset: ResolveAsset;
  theme?: Theme;
  locale?: string;
  onEvent?: (e: SurfaceEvent) => void;
}

function checkPresentation(presentation: unknown) {
  if (!PROJECT_PREVIEW_PRESENTATION.includes(presentation as Presentation))
    throw new SurfaceError(C.unsupportedSurface, `Unsupported project-preview presentation: ${JSON.stringify(presentation)}`);
  if (!hasDigest())
    throw new SurfaceError(C.unsupportedSurface, 'Project preview needs a secure context (HTTPS, or localhost): this page has no Web Crypto to verify preview objects');
}

const emitSafely = (onEvent: SurfaceRequest['onEvent'], e: SurfaceEvent) => {
  try {
    onEvent?.(e);
  } catch (err) {
    console.warn('a preview event handler failed', err);
  }
};

export function mountSurface(req: SurfaceRequest): MountHandle {
  const abort = new AbortController();
  const cleanups: (() => void)[] = [];
  const pausables: Pausable[] = [];
  let disposed = false;
  let drawn = false;
  const surface = SURFACE_ID;
  const emit = (e: SurfaceEvent) => {
    if (!disposed) emitSafely(req.onEvent, e);
  };

  const host = document.createElement('div');
  host.dataset.surface = req.surface?.id ?? '';
  host.dataset.presentation = String(req.surface?.presentation ?? '');
  host.dataset.theme = req.theme?.mode === 'light' ? 'light' : 'dark';
  req.container.replaceChildren(host);
  const shadow = host.attachShadow({ mode: 'open' });
  let runtime: AssetRuntime | undefined;

  const cleanUp = () => {
    abort.abort(new SurfaceError(C.aborted, 'Surface mount was disposed before rendering'));
    for (const p of pausables.splice(0)) p.dispose?.();
    for (const fn of cleanups.splice(0).reverse()) {
      try {
        fn();
      } catch (e) {
        console.warn('a preview clean-up failed', e);
      }
    }
    runtime?.dispose();
  };

  const ready = (async () => {
    try {
      if (req.surface?.id !== SURFACE_ID || req.surface?.version !== SURFACE_VERSION)
        throw new SurfaceError(C.unsupportedSurface, `Unsupported surface: ${String(req.surface?.id)}@${String(req.surface?.version)}`);
      checkPresentation(req.surface.presentation);
      const presentation = req.surface.presentation as Presentation;
      const valid = validateSessionPreview(req.input);
      if (!valid.ok) throw new SurfaceError(C.invalidInput, valid.message);
      const doc = req.input as Rec;
      runtime = new AssetRuntime(doc.assets as Record<string, AssetDeclaration>, req.resolveAsset, abort.signal);
      const rt = runtime;
      const resolved = new Map<string, VerifiedAsset>();
      await Promise.all(neededAssets(doc, presentation).map(async (id) => resolved.set(id, await rt.get(id))));
      if (disposed) throw new SurfaceError(C.aborted, 'Surface mount was disposed before rendering');

      const style = document.createElement('style');
      style.textContent = surfaceStyle(req.theme);
      const root = document.createElement('div');
      root.className = 'sdk-root';
      root.lang = req.locale || 'en';
      shadow.replaceChildren(style, root);
      const ctx: ViewContext = {
        doc,
        state: doc.state as Rec,
        presentation,
        root,
        asset: (id) => (id === undefined ? undefined : resolved.get(id)),
        later: async (id) => {
          try {
            const a = await rt.get(id);
            resolved.set(id, a);
            return a;
          } catch (e) {
            if (!disposed) emit({ type: 'error', surface, code: e instanceof SurfaceError ? e.code : C.assetResolution, message: 'Could not resolve deferred preview content' });
            return undefined;
          }
        },
        inspect: (entityKind, entityId) => drawn && emit({ type: 'inspect', surface, entityId, entityKind }),
        openProject: () => emit({ type: 'request-host-action', surface, action: 'open-project' }),
        onCleanup: (fn) => cleanups.push(fn),
        addPausable: (p) => pausables.push(p),
        signal: abort.signal,
      };
      await renderView(ctx);
      if (disposed) throw new SurfaceError(C.aborted, 'Surface mount was disposed before rendering');
      drawn = true;
      emit({ type: 'ready', surface });
    } catch (e) {
      const err = disposed
        ? new SurfaceError(C.aborted, 'Surface mount was disposed before rendering', e)
        : e instanceof SurfaceError
          ? e
          : new SurfaceError(C.invalidInput, 'Could not mount project preview', e);
      if (!disposed) {
        cleanUp();
        const style = document.createElement('style');
        style.textContent = surfaceStyle(req.theme);
        const panel = document.createElement('div');
        panel.className = 'sdk-root sdk-error';
        panel.setAttribute('role', 'alert');
        const h = document.createElement('strong');
        h.textContent = 'Project preview unavailable';
        const p = document.createElement('p');
        p.textContent = err.message;
        panel.append(h, p);
        shadow.replaceChildren(style, panel);
        emit({ type: 'error', surface, code: err.code, message: err.message });
      }
      throw err;
    }
  })();
  ready.catch(() => {});

  return {
    ready,
    pause() {
      if (!disposed && drawn) pausables.forEach((p) => p.pause());
    },
    resume() {
      if (!disposed && drawn) pausables.forEach((p) => p.resume());
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      cleanUp();
      host.remove();
    },
  };
}

export interface PreparedMountRequest {
  container: HTMLElement;
  preview: unknown;
  presentation: string;
  theme?: Theme;
  locale?: string;
  parseReference?: (o: { reference: string }) => string | undefined | null;
  resolveObject: (o: { reference: string; signal: AbortSignal }) => Promise<{ bytes: Uint8Array | ArrayBuffer }>;
  onEvent?: (e: SurfaceEvent) => void;
}

const validObject = (v: unknown): v is AssetDeclaration & { reference: string } =>
  isObject(v) && nonEmpty(v.reference) && typeof v.sha256 === 'string' && HEX64.test(v.sha256) && v.blob === `.session-objects/${v.sha256}` &&
  wholeSize(v.sizeBytes) && nonEmpty(v.mediaType);

function validPrepared(v: unknown): boolean {
  if (!isObject(v) || v.format !== PREPARED_FORMAT || (v.version !== 1 && v.version !== 2)) return false;
  const s = v.source;
  if (!isObject(s) || !['sessionId', 'captureId', 'snapshotId'].every((k) => nonEmpty(s[k]))) return false;
  if (typeof s.stateFingerprint !== 'string' || !FINGERPRINT.test(s.stateFingerprint)) return false;
  if (v.version === 1 && !nonEmpty(s.appKey)) return false;
  if (!validObject(v.manifest) || !isObject(v.assets)) return false;
  return Object.entries(v.assets).every(([id, a]) => id !== '' && validObject(a));
}

export function mountPreparedProjectPreview(req: PreparedMountRequest): MountHandle {
  let disposed = false;
  let inner: MountHandle | undefined;
  const abort = new AbortController();
  const surface = SURFACE_ID;
  let surfaceStarted = false;
  const once = new OnceEach<Uint8Array>(new Limiter(PREPARED_PROJECT_PREVIEW_RESOLVER_CONCURRENCY));
  const gone = () => new SurfaceError(C.aborted, 'Prepared project preview mount was disposed');

  const read = (reference: string) =>
    once.get(reference, async () => {
      if (disposed) throw gone();
      let raw: unknown;
      try {
        raw = (await req.resolveObject({ reference, signal: abort.signal }))?.bytes;
      } catch (e) {
        if (disposed) throw gone();
        throw new SurfaceError(C.assetResolution, `Could not resolve prepared preview object ${reference}`, e);
      }
      if (disposed) throw gone();
      const bytes = asBytes(raw);
      if (!bytes) throw new SurfaceError(C.assetResolution, `Host returned invalid bytes for prepared preview object ${reference}`);
      return bytes;
    });

  const ready = (async () => {
    try {
      checkPresentation(req.presentation);
      if (!validPrepared(req.preview)) throw new SurfaceError(C.invalidInput, 'Prepared project preview value is invalid or unsupported');
      const value = req.preview as Rec & { source: Rec; manifest: AssetDeclaration & { reference: string }; assets: Record<string, AssetDeclaration & { reference: string }> };
      const references = [value.manifest, ...Object.values(value.assets)].map((o) => o.reference);
      const accepted = new Map<string, string>();
      for (const r of references) {
        let parsed: unknown = r;
        try {
          if (req.parseReference) parsed = req.parseReference({ reference: r });
        } catch {
          parsed = undefined;
        }
        if (!nonEmpty(parsed)) throw new SurfaceError(C.invalidInput, 'Prepared project preview names an object reference the host refused');
        accepted.set(r, parsed);
      }
      const m = value.manifest;
      const bytes = await read(accepted.get(m.reference)!);
      if (bytes.length !== m.sizeBytes || (await sha256Hex(bytes)) !== m.sha256)
        throw new SurfaceError(C.assetIntegrity, 'Prepared project preview manifest does not match its declaration');
      if (disposed) throw gone();
      let doc: unknown;
      try {
        doc = decodeJson(bytes);
      } catch {
        throw new SurfaceError(C.invalidInput, 'Prepared project preview manifest is not valid UTF-8 JSON');
      }
      const valid = validateSessionPreview(doc);
      if (!valid.ok) throw new SurfaceError(C.invalidInput, valid.message);
      const d = doc as Rec & { source: Rec; assets: Record<string, AssetDeclaration> };
      const { appKey: a1, ...s1 } = d.source;
      const { appKey: a2, ...s2 } = value.source;
      if (!sameJson(s1, s2) || (a1 !== undefined && a2 !== undefined && a1 !== a2))
        throw new SurfaceError(C.invalidInput, 'Prepared project preview manifest source identity does not match');
      const same = (x: AssetDeclaration, y: AssetDeclaration) => x.blob === y.blob && x.sha256 === y.sha256 && x.sizeBytes === y.sizeBytes && x.mediaType === y.mediaType;
      const ids = Object.keys(d.assets);
      if (ids.length !== Object.keys(value.assets).length || !ids.every((id) => Object.prototype.hasOwnProperty.call(value.assets, id) && same(d.assets[id], value.assets[id])))
        throw new SurfaceError(C.invalidInput, 'Prepared project preview asset authorization does not match');
      if (disposed) throw gone();
      surfaceStarted = true;
      inner = mountSurface({
        container: req.container,
        surface: { id: SURFACE_ID, version: SURFACE_VERSION, presentation: req.presentation },
        input: doc,
        theme: req.theme,
        locale: req.locale,
        onEvent: req.onEvent,
        resolveAsset: async ({ assetId, declaration }) => {
          const authorised = Object.prototype.hasOwnProperty.call(value.assets, assetId) ? value.assets[assetId] : undefined;
          if (!authorised || !same(authorised, declaration)) throw new SurfaceError(C.invalidInput, `Preview asset ${assetId} is not authorized by preparation`);
          return { bytes: await read(accepted.get(authorised.reference)!) };
        },
      });
      await inner.ready;
    } catch (e) {
      const err = disposed ? gone() : e instanceof SurfaceError ? e : new SurfaceError(C.invalidInput, 'Could not mount prepared project preview', e);
      if (!surfaceStarted && !disposed) emitSafely(req.onEvent, { type: 'error', surface, code: err.code, message: err.message });
      throw err;
    }
  })();
  ready.catch(() => {});
  return {
    ready,
    pause: () => inner?.pause(),
    resume: () => inner?.resume(),
    dispose() {
      if (disposed) return;
      disposed = true;
      abort.abort();
      inner?.dispose();
    },
  };
}
