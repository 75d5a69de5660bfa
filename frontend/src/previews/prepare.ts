// Preparation of a session's previews: the session document, each
// publishable capture's screenshot and preview manifest read and verified,
// and what a mount may later read handed back as references.
import {
  FINGERPRINT, HEX64, OBJECTS_PREFIX, SESSION_DOCUMENT_PATH, asBytes, decodeJson, hasDigest, isObject, isProjectPath,
  nonEmpty, sameJson, sha256Hex, wholeSize,
} from './bytes';
import {
  SESSION_PREPARATION_DIAGNOSTIC_CODE as D, SESSION_PREPARATION_ERROR_CODE as E, SESSION_PREPARATION_LIMIT as LIMIT,
  SessionPreparationError,
} from './errors';
import { rasterProblems, signatureMatches } from './integrity';
import { PREPARED_FORMAT, profileById, profileForApp } from '../contract/previewManifest';
import { validateSessionPreview } from './validate';
import { SESSION_PREVIEW_MEDIA_TYPE } from '../contract/sessionPreview';

type Rec = Record<string, unknown>;

export interface ProjectObject {
  reference: string;
  sizeBytes: number;
  read: (o: { signal: AbortSignal }) => Promise<Uint8Array | ArrayBuffer>;
}

export interface PreparationRequest {
  resolveProjectObject: (o: { path: string }) => Promise<ProjectObject | undefined | null> | ProjectObject | undefined | null;
  storeCaptureScreenshot: (o: { captureId: string; sourceReference: string; bytes: Uint8Array; mediaType: string; signal: AbortSignal }) => Promise<string> | string;
  signal: AbortSignal;
}

export interface PreparedObject {
  reference: string;
  blob: string;
  sha256: string;
  sizeBytes: number;
  mediaType: string;
}

export interface PreparedProjectPreview {
  format: string;
  version: 1 | 2;
  source: Rec;
  manifest: PreparedObject;
  assets: Record<string, PreparedObject>;
  extra?: { role: string };
}

export interface PreparedCapture {
  id: string;
  snapshotId: string;
  screenshot: { reference: string; mediaType: string };
  title?: string;
  notes?: string;
  summary?: string;
  projectPreview?: { value: PreparedProjectPreview; browserObjectReferences: string[]; extra?: { role: string } };
}

export interface Diagnostic {
  code: string;
  message: string;
  captureId?: string;
}

export interface PreparationResult {
  captures: PreparedCapture[];
  diagnostics: Diagnostic[];
}

// A per-capture problem: becomes a diagnostic.
class CaptureProblem extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

const SNAPSHOT_RELATION = { projectFiles: 'content-addressed-at-save', screenshot: 'aligned', conversationRange: 'capture-event-range' };
const RAW_FIELDS = [
  'id', 'recordType', 'snapshotId', 'stateFingerprint', 'snapshotStateFingerprint', 'outputFiles', 'restoreEssentialFiles',
  'promotionStatus', 'snapshotRelation', 'screenshot', 'projectPreview',
];
const ATTACHMENT_SCHEMA = 'app-stream-capture-session-preview';

function aborted(signal: AbortSignal): SessionPreparationError {
  return new SessionPreparationError(E.aborted, 'Session preparation was cancelled', signal.reason);
}

class Preparation {
  private resolved = new Map<string, Promise<ProjectObject | undefined>>();
  private readCache = new Map<string, Promise<Uint8Array>>();
  private registry: Rec = {};

  constructor(private readonly req: PreparationRequest) {}

  private check() {
    if (this.req.signal.aborted) throw aborted(this.req.signal);
  }

  // The host's object at a path, asked once.
  resolve(path: string): Promise<ProjectObject | undefined> {
    let p = this.resolved.get(path);
    if (!p) {
      p = (async () => {
        this.check();
        let o: unknown;
        try {
          o = await this.req.resolveProjectObject({ path });
        } catch (e) {
          this.check();
          throw new SessionPreparationError(E.hostFailure, `Host failed while resolving project object ${path}`, e);
        }
        this.check();
        if (o === undefined || o === null) return undefined;
        if (!isObject(o) || !nonEmpty(o.reference) || !wholeSize(o.sizeBytes) || typeof o.read !== 'function')
          throw new SessionPreparationError(E.hostFailure, `Host returned an invalid project object for ${path}`);
        return o as unknown as ProjectObject;
      })();
      this.resolved.set(path, p);
    }
    return p;
  }

  // The object's bytes, read once.
  read(path: string, o: ProjectObject): Promise<Uint8Array> {
    let p = this.readCache.get(path);
    if (!p) {
      p = (async () => {
        this.check();
        let raw: unknown;
        try {
          raw = await o.read({ signal: this.req.signal });
        } catch (e) {
          this.check();
          throw new SessionPreparationError(E.hostFailure, `Host failed while reading project object ${path}`, e);
        }
        this.check();
        const bytes = asBytes(raw);
        if (!bytes) throw new SessionPreparationError(E.hostFailure, `Host returned invalid bytes for project object ${path}`);
        return bytes;
      })();
      this.readCache.set(path, p);
    }
    return p;
  }

  async run(): Promise<PreparationResult> {
    this.check();
    if (!hasDigest())
      throw new SessionPreparationError(
        E.unsupportedEnvironment,
        'Session preparation needs Web Crypto to verify project objects: prepare in a secure context (HTTPS, or localhost), or with the /node entry',
      );
    const docObject = await this.resolve(SESSION_DOCUMENT_PATH);
    if (!docObject) throw new SessionPreparationError(E.sessionNotFound, 'The canonical session document is unavailable');
    if (docObject.sizeBytes > LIMIT.sessionDocumentBytes)
      throw new SessionPreparationError(E.invalidSession, 'The canonical session document has an invalid size');
    const bytes = await this.read(SESSION_DOCUMENT_PATH, docObject);
    if (bytes.length !== docObject.sizeBytes || bytes.length > LIMIT.sessionDocumentBytes)
      throw new SessionPreparationError(E.invalidSession, 'The canonical session document has an invalid size');
    let doc: unknown;
    try {
      doc = decodeJson(bytes);
    } catch (e) {
      throw new SessionPreparationError(E.invalidSession, 'The canonical session document is malformed', e);
    }
    if (!isObject(doc)) throw new SessionPreparationError(E.invalidSession, 'The canonical session document must be an object');
    if (doc.schema !== 'app-bridge-session-document' || doc.schemaVersion !== 1)
      throw new SessionPreparationError(E.unsupportedSession, 'The canonical session document version is unsupported');
    const profile = typeof doc.appId === 'string' ? profileForApp(doc.appId) : undefined;
    if (!profile) throw new SessionPreparationError(E.unsupportedSession, 'The session app is not supported by this SDK');
    if (!isObject(doc.blobRegistry)) throw new SessionPreparationError(E.invalidSession, 'Session document blobRegistry must be an object');
    if (!Array.isArray(doc.captures)) throw new SessionPreparationError(E.invalidSession, 'Session document captures must be an array');
    this.registry = doc.blobRegistry;

    const listed = doc.captures
      .map((c, place) => ({ c, place }))
      .filter(({ c }) => isObject(c) && (c as Rec).visible !== false)
      .sort((a, b) => {
        const oa = Number.isInteger((a.c as Rec).order) ? ((a.c as Rec).order as number) : Infinity;
        const ob = Number.isInteger((b.c as Rec).order) ? ((b.c as Rec).order as number) : Infinity;
        return oa === ob ? a.place - b.place : oa < ob ? -1 : 1;
      })
      .map(({ c }) => c as Rec);

    const captures: PreparedCapture[] = [];
    const diagnostics: Diagnostic[] = [];
    const seenIds = new Set<string>();
    const seenSnapshots = new Set<string>();
    for (const capture of listed) {
      const id = typeof capture.id === 'string' && capture.id ? capture.id : 'unknown';
      try {
        captures.push(await this.capture(doc, capture, id, seenIds, seenSnapshots, diagnostics));
      } catch (e) {
        if (e instanceof CaptureProblem) diagnostics.push({ code: e.code, message: e.message, ...(id !== 'unknown' ? { captureId: id } : {}) });
        else throw e;
      }
    }
    if (captures.length === 0) throw new SessionPreparationError(E.noPublishableCaptures, 'The session contains no publishable captures');
    return { captures, diagnostics };
  }

  // A declaration checked against the rules, the registry and the host.
  private async declaration(v: unknown, label: string, code: string, missingCode: string, needsMediaType: boolean) {
    if (!isObject(v)) throw new CaptureProblem(code, `${label} must be an object`);
    const ok =
      typeof v.sha256 === 'string' && HEX64.test(v.sha256) && v.blob === OBJECTS_PREFIX + v.sha256 && wholeSize(v.sizeBytes) &&
      (!needsMediaType || nonEmpty(v.mediaType)) && (v.mediaType === undefined || typeof v.mediaType === 'string');
    if (!ok) throw new CaptureProblem(code, `${label} has an invalid content-addressed declaration`);
    const decl = v as { blob: string; sha256: string; sizeBytes: number; mediaType?: string };
    const entry = this.registry[decl.sha256];
    if (!isObject(entry)) throw new CaptureProblem(missingCode, `${label} is not registered`);
    const agree = (k: string) => entry[k] === undefined || decl[k as keyof typeof decl] === undefined || entry[k] === decl[k as keyof typeof decl];
    if (entry.path !== decl.blob || entry.sizeBytes !== decl.sizeBytes || !agree('sha256') || !agree('mediaType'))
      throw new CaptureProblem(code, `${label} does not match its blob registry entry`);
    const object = await this.resolve(decl.blob);
    if (!object) throw new CaptureProblem(missingCode, `${label} is unavailable`);
    if (object.sizeBytes !== decl.sizeBytes) throw new CaptureProblem(code, `${label} host size does not match its declaration`);
    return { decl, object };
  }

  private async capture(doc: Rec, pub: Rec, id: string, seenIds: Set<string>, seenSnapshots: Set<string>, diagnostics: Diagnostic[]): Promise<PreparedCapture> {
    const bad = (m: string) => new CaptureProblem(D.captureInvalid, m);
    const promoted =
      nonEmpty(pub.id) && nonEmpty(pub.snapshotId) && typeof pub.stateFingerprint === 'string' && FINGERPRINT.test(pub.stateFingerprint) &&
      pub.recordType === 'save-aligned-snapshot' && pub.snapshotStateFingerprint === pub.stateFingerprint && pub.promotionStatus === 'promoted' &&
      isObject(pub.snapshotRelation) && Object.entries(SNAPSHOT_RELATION).every(([k, v]) => (pub.snapshotRelation as Rec)[k] === v);
    if (!promoted) throw bad(`Capture ${id} is not a promoted save-aligned snapshot`);
    if (!Array.isArray(doc.activeCaptureBuffer)) throw bad('Session document activeCaptureBuffer must be an array');
    const raws = doc.activeCaptureBuffer.filter((r) => isObject(r) && r.id === pub.id) as Rec[];
    if (raws.length !== 1) throw bad('Public capture does not select one unique raw capture');
    const raw = raws[0];
    if (!RAW_FIELDS.every((k) => sameJson(raw[k], pub[k]))) throw bad(`Capture ${id} diverges from its runtime restore record`);
    if (raw.compaction !== undefined) {
      const c = raw.compaction;
      const ok = isObject(c) && c.retainedRawCaptureId === id && Array.isArray(c.rawCaptureIds) && c.rawCaptureIds[c.rawCaptureIds.length - 1] === id;
      if (!ok) throw bad(`Capture ${id} has an ambiguous compaction relationship`);
    }
    const snapshotId = raw.snapshotId as string;
    if (seenIds.has(id) || seenSnapshots.has(snapshotId)) throw bad(`Capture ${id} has a duplicate public identity`);
    seenIds.add(id);
    seenSnapshots.add(snapshotId);
    if ((doc.activeCaptureBuffer as unknown[]).filter((r) => isObject(r) && r.snapshotId === snapshotId).length !== 1)
      throw bad(`Capture ${id} has an ambiguous runtime snapshot selector`);

    if (!Array.isArray(raw.outputFiles)) throw bad('Capture outputFiles must be an array');
    const outputPaths = new Set<string>();
    for (const [i, f] of raw.outputFiles.entries()) {
      const label = `outputFiles[${i}]`;
      if (!isObject(f) || !isProjectPath(f.path) || outputPaths.has(f.path)) throw bad(`${label} has an invalid or duplicate restore path`);
      outputPaths.add(f.path);
      await this.declaration(f, label, D.captureInvalid, D.captureObjectUnavailable, false);
    }
    if (raw.restoreEssentialFiles !== undefined) {
      if (!Array.isArray(raw.restoreEssentialFiles)) throw bad('Capture restoreEssentialFiles must be an array');
      const seen = new Set<string>();
      for (const [i, f] of raw.restoreEssentialFiles.entries()) {
        const label = `restoreEssentialFiles[${i}]`;
        const ok =
          isObject(f) && f.path === '.last_opened' && f.stateKind === 'last-opened-project-path' && f.valueEncoding === 'project-relative-path-v1' &&
          isProjectPath(f.targetPath) && outputPaths.has(f.targetPath) && !seen.has(f.path);
        if (!ok) throw bad(`${label} has unsupported or inconsistent restore state`);
        seen.add((f as Rec).path as string);
        await this.declaration(f, label, D.captureInvalid, D.captureObjectUnavailable, false);
      }
    }

    const shotLabel = `Capture ${id} screenshot`;
    const shot = await this.declaration(raw.screenshot, shotLabel, D.screenshotInvalid, D.screenshotInvalid, true);
    const mediaType = shot.decl.mediaType as string;
    if (shot.decl.sizeBytes > LIMIT.screenshotBytes) throw new CaptureProblem(D.screenshotInvalid, `${shotLabel} uses an unsupported media type or size`);
    const shotBytes = await this.read(shot.decl.blob, shot.object);
    if (shotBytes.length !== shot.decl.sizeBytes || (await sha256Hex(shotBytes)) !== shot.decl.sha256 || !signatureMatches(mediaType, shotBytes))
      throw new CaptureProblem(D.screenshotInvalid, `${shotLabel} body does not match its declaration`);
    this.check();
    if (mediaType !== 'image/gif' && rasterProblems(mediaType, shotBytes).length > 0)
      throw new CaptureProblem(D.screenshotInvalid, `Capture ${id} screenshot content is invalid`);

    let projectPreview: PreparedCapture['projectPreview'];
    try {
      projectPreview = await this.preview(doc, raw, id);
    } catch (e) {
      if (!(e instanceof CaptureProblem)) throw e;
      diagnostics.push({ code: e.code, message: e.message, captureId: id });
    }

    let reference: unknown;
    try {
      reference = await this.req.storeCaptureScreenshot({ captureId: id, sourceReference: shot.object.reference, bytes: shotBytes, mediaType, signal: this.req.signal });
    } catch (e) {
      this.check();
      throw new SessionPreparationError(E.hostFailure, `Host failed while storing capture ${id} screenshot`, e);
    }
    this.check();
    if (!nonEmpty(reference)) throw new SessionPreparationError(E.hostFailure, `Host returned an invalid screenshot reference for capture ${id}`);

    const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
    const summary = text(raw.summary) ?? text(pub.summary) ?? text(raw.deltaSummary) ?? text(pub.deltaSummary);
    const title = text(pub.title);
    const notes = text(pub.notes);
    return {
      id,
      snapshotId,
      screenshot: { reference, mediaType },
      ...(title ? { title } : {}),
      ...(notes ? { notes } : {}),
      ...(summary ? { summary } : {}),
      ...(projectPreview ? { projectPreview } : {}),
    };
  }

  private async preview(doc: Rec, capture: Rec, id: string): Promise<PreparedCapture['projectPreview']> {
    const a = capture.projectPreview;
    if (a === undefined) return undefined;
    const invalid = (m: string) => new CaptureProblem(D.previewInvalid, m);
    const unsupported = (m: string) => new CaptureProblem(D.previewUnsupported, m);
    if (!isObject(a)) throw invalid(`Capture ${id} preview attachment must be an object`);
    if (a.schema !== ATTACHMENT_SCHEMA || a.schemaVersion !== 1) throw unsupported(`Capture ${id} preview attachment version is unsupported`);
    const identity = {
      sessionId: doc.sessionId,
      captureId: capture.id,
      snapshotId: capture.snapshotId,
      stateFingerprint: capture.stateFingerprint,
    };
    if (!sameJson(a.source, { appKey: doc.appId, ...identity })) throw invalid(`Capture ${id} preview source identity does not match`);
    const ready = (v: unknown) => isObject(v) && v.status === 'ready';
    const chosen = ready(a.enrichment) ? (a.enrichment as Rec) : ready(a.base) ? (a.base as Rec) : undefined;
    if (!chosen) return undefined;

    const label = `Capture ${id} preview manifest`;
    const m = chosen.manifest;
    if (isObject(m) && nonEmpty(m.mediaType) && (m.mediaType !== SESSION_PREVIEW_MEDIA_TYPE || (wholeSize(m.sizeBytes) && m.sizeBytes > LIMIT.previewManifestBytes)))
      throw unsupported(`Capture ${id} preview manifest format is unsupported`);
    const manifest = await this.declaration(m, label, D.previewInvalid, D.previewObjectUnavailable, true);
    const bytes = await this.read(manifest.decl.blob, manifest.object);
    if (bytes.length !== manifest.decl.sizeBytes || (await sha256Hex(bytes)) !== manifest.decl.sha256) throw invalid(`Capture ${id} preview manifest body does not match`);
    this.check();
    let preview: unknown;
    try {
      preview = decodeJson(bytes);
    } catch {
      throw invalid(`Capture ${id} preview manifest is not valid UTF-8 JSON`);
    }
    const projection = isObject(preview) && isObject(preview.projection) ? preview.projection : {};
    const declared = typeof projection.profile === 'string' ? profileById(projection.profile) : undefined;
    if (declared && projection.profileVersion !== declared.version)
      throw unsupported(`Capture ${id} preview declares ${declared.id} version ${String(projection.profileVersion)}; this SDK renders version ${declared.version}`);
    const valid = validateSessionPreview(preview);
    if (!valid.ok) throw invalid(`Capture ${id} preview manifest is invalid: ${valid.message}`);
    const p = preview as Rec;
    const source = p.source as Rec;
    const namesApp = 'appKey' in source;
    if (!sameJson(source, namesApp ? { appKey: doc.appId, ...identity } : identity)) throw invalid(`Capture ${id} preview manifest source identity does not match`);
    if (projection.profile !== profileForApp(String(doc.appId))?.id) throw invalid(`Capture ${id} preview profile ${String(projection.profile)} is not its app's`);

    const assets: Record<string, PreparedObject> = {};
    for (const [assetId, decl] of Object.entries(p.assets as Rec)) {
      const got = await this.declaration(decl, `Capture ${id} preview asset ${assetId}`, D.previewInvalid, D.previewObjectUnavailable, true);
      assets[assetId] = { reference: got.object.reference, blob: got.decl.blob, sha256: got.decl.sha256, sizeBytes: got.decl.sizeBytes, mediaType: got.decl.mediaType as string };
    }
    const profile = profileForApp(String(doc.appId))!;
    let extra: { role: string } | undefined;
    if (profile.extraRole) {
      const state = p.state as Rec;
      const canonicalScene = isObject((projection.canonicalEntities as Rec)?.scene) ? ((projection.canonicalEntities as Rec).scene as Rec).entityId : undefined;
      const reps = isObject(state.representations) && Array.isArray(state.representations.items) ? (state.representations.items as Rec[]) : [];
      const offers = reps.some(
        (r) => r.role === profile.extraRole && (!isObject(r.subject) || (canonicalScene !== undefined && r.subject.id === canonicalScene)),
      );
      if (offers) extra = { role: profile.extraRole };
    }
    const value: PreparedProjectPreview = {
      format: PREPARED_FORMAT,
      version: namesApp ? 1 : 2,
      source: namesApp ? { appKey: doc.appId, ...identity } : { ...identity },
      manifest: {
        reference: manifest.object.reference, blob: manifest.decl.blob, sha256: manifest.decl.sha256, sizeBytes: manifest.decl.sizeBytes,
        mediaType: manifest.decl.mediaType as string,
      },
      assets,
      ...(extra ? { extra } : {}),
    };
    return {
      value,
      browserObjectReferences: [value.manifest.reference, ...Object.values(assets).map((x) => x.reference)],
      ...(extra ? { extra } : {}),
    };
  }
}

export function prepareSession(req: PreparationRequest): Promise<PreparationResult> {
  return new Preparation(req).run();
}
