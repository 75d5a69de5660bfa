// Validation of a session preview: its JSON Schema, then the rules a schema
// cannot say (known profile, coherent collections, references that name
// what exists, declared assets).
import type { ErrorObject, ValidateFunction } from 'ajv/dist/2020';
import { compileSessionPreviewSchemas } from '../contract/sessionPreview';
import { HEX64, isObject } from './bytes';
import { FRAME_ROLES, KIND_ROLES, PROFILES, SUBJECT_ROLES, type StateKind } from '../contract/previewManifest';
import { PREVIEW_BYTES_LIMIT } from './integrity';

const SHOWN = 12;

let validators: { 1: ValidateFunction; 2: ValidateFunction } | undefined;
const compiled = () => (validators ??= compileSessionPreviewSchemas(true));

export type Outcome = { ok: true } | { ok: false; message: string };

const describe = (e: ErrorObject) => `${e.instancePath || 'document'} ${e.message ?? 'is invalid'}`;

export function schemaCheck(doc: unknown): Outcome {
  const v2 = isObject(doc) && doc.schemaVersion === 2;
  const validate = compiled()[v2 ? 2 : 1];
  if (validate(doc)) return { ok: true };
  const errors = (validate.errors ?? []).slice(0, SHOWN).map(describe);
  return { ok: false, message: `Session preview ${v2 ? 'V2' : 'V1'} schema validation failed: ${errors.join('; ')}` };
}

type Rec = Record<string, unknown>;
interface Collection {
  status?: unknown;
  totalCount?: unknown;
  reason?: unknown;
  items: unknown[];
}
const isCollection = (v: unknown): v is Collection => isObject(v) && Array.isArray(v.items) && 'status' in v;
const itemsOf = (v: unknown): Rec[] => (isCollection(v) ? (v.items.filter(isObject) as Rec[]) : []);

// Ids of the items of every collection named `key` anywhere in the state.
function idsNamed(state: unknown, key: string): Set<string> {
  const out = new Set<string>();
  const walk = (v: unknown) => {
    if (Array.isArray(v)) return v.forEach(walk);
    if (!isObject(v)) return;
    for (const [k, child] of Object.entries(v)) {
      if (k === key && isCollection(child)) for (const it of itemsOf(child)) if (typeof it.id === 'string') out.add(it.id);
      walk(child);
    }
  };
  walk(state);
  return out;
}

function eachCollection(v: unknown, path: string, visit: (c: Collection, path: string) => void): void {
  if (Array.isArray(v)) return v.forEach((x, i) => eachCollection(x, `${path}[${i}]`, visit));
  if (!isObject(v)) return;
  if (isCollection(v)) visit(v, path);
  for (const [k, child] of Object.entries(v)) eachCollection(child, `${path}.${k}`, visit);
}

// References among a kind's records: collection, member, collection named.
const KIND_REFERENCES: Record<string, [string, string, string[]][]> = {
  audio: [
    ['routeGroups', 'routeIds', ['tracks']],
    ['vcas', 'routeIds', ['tracks']],
  ],
  video: [
    ['clips', 'mediaId', ['media']],
    ['transitions', 'fromTrackId', ['tracks']],
    ['transitions', 'toTrackId', ['tracks']],
  ],
  'three-d': [
    ['objects', 'collectionIds', ['collections']],
    ['objects', 'materialIds', ['materials']],
    ['cameras', 'objectId', ['objects']],
    ['animation', 'objectId', ['objects']],
  ],
  game: [
    ['signals', 'fromId', ['nodes']],
    ['signals', 'toId', ['nodes']],
    ['scripts', 'nodeIds', ['nodes']],
    ['resources', 'nodeIds', ['nodes']],
  ],
  image: [
    ['layers', 'sourceLayerId', ['layers']],
    ['layers', 'maskIds', ['layers', 'channels']],
    ['nodes', 'layerId', ['layers']],
  ],
  paint: [
    ['layers', 'sourceLayerId', ['layers']],
    ['layers', 'maskIds', ['layers', 'channels']],
    ['nodes', 'layerId', ['layers']],
  ],
  vector: [
    ['objects', 'layerId', ['layers']],
    ['objects', 'resourceIds', ['resources']],
  ],
  document: [
    ['flowBlocks', 'tableId', ['tables']],
    ['flowBlocks', 'imageId', ['images']],
  ],
  sheet: [
    ['regions', 'sheetId', ['sheets']],
    ['formulaGroups', 'sheetId', ['sheets']],
    ['mergedRanges', 'sheetId', ['sheets']],
    ['charts', 'sheetId', ['sheets']],
  ],
  diagram: [
    ['objects', 'layerId', ['layers']],
    ['connectors', 'layerId', ['layers']],
    ['connectors', 'fromId', ['objects']],
    ['connectors', 'toId', ['objects']],
  ],
  deck: [
    ['slides', 'masterId', ['masters']],
    ['slides', 'layoutId', ['layouts']],
    ['sections', 'slideIds', ['slides']],
    ['customShows', 'slideIds', ['slides']],
  ],
};

const CANONICAL: Record<string, string> = {
  sequence: 'sequences', scene: 'scenes', material: 'materials', page: 'pages', sheet: 'sheets', slide: 'slides',
};
const SUBJECT_COLLECTIONS: Record<string, string> = {
  scene: 'scenes', material: 'materials', page: 'pages', sheet: 'sheets', slide: 'slides', layer: 'layers',
  chart: 'charts', image: 'images', object: 'objects', clip: 'clips', sequence: 'sequences',
};

export function semanticIssues(doc: Rec): string[] {
  const issues: string[] = [];
  const add = (s: string) => {
    if (!issues.includes(s)) issues.push(s);
  };
  const state = isObject(doc.state) ? doc.state : {};
  const kind = String(state.kind ?? '') as StateKind;
  const projection = isObject(doc.projection) ? doc.projection : {};
  const profile = PROFILES.find((p) => p.id === projection.profile);
  if (!profile) add(`projection.profile ${String(projection.profile)} is not advertised`);
  else {
    if (profile.kind !== kind) add(`projection.profile ${profile.id} needs state.kind ${profile.kind}`);
    if (projection.profileVersion !== profile.version)
      add(`projection.profileVersion ${String(projection.profileVersion)} is not advertised for ${profile.id}; this SDK renders version ${profile.version}`);
  }

  eachCollection(state, 'state', (c, path) => {
    const n = c.items.length;
    if (c.status === 'complete' && typeof c.totalCount === 'number' && c.totalCount !== n)
      add(`${path} is complete but totalCount ${c.totalCount} is not its ${n} items`);
    if (c.status === 'partial' && !(typeof c.totalCount === 'number' && c.totalCount > n)) add(`${path} is partial without a larger totalCount`);
    if (c.status === 'unavailable' && !(typeof c.reason === 'string' && c.reason.trim())) add(`${path} is unavailable without a reason`);
    const items = c.items.filter(isObject) as Rec[];
    const ids = new Set<string>();
    for (const [i, it] of items.entries()) {
      if (typeof it.id !== 'string') continue;
      if (ids.has(it.id)) add(`${path}.items[${i}].id ${it.id} repeats`);
      ids.add(it.id);
      if ('nativeIndex' in it && !Number.isInteger(it.nativeIndex)) add(`${path}.items[${i}].nativeIndex must be an integer`);
    }
    const parent = new Map<string, string>();
    for (const [i, it] of items.entries()) {
      if (typeof it.parentId !== 'string') continue;
      if (!ids.has(it.parentId)) add(`${path}.items[${i}].parentId ${it.parentId} names no item`);
      else if (typeof it.id === 'string') parent.set(it.id, it.parentId);
    }
    for (const start of parent.keys()) {
      const seen = new Set<string>();
      for (let at: string | undefined = start; at !== undefined; at = parent.get(at)) {
        if (seen.has(at)) {
          add(`${path} has a parent cycle through ${start}`);
          break;
        }
        seen.add(at);
      }
    }
  });

  const canonical = isObject(projection.canonicalEntities) ? projection.canonicalEntities : {};
  for (const [k, v] of Object.entries(canonical)) {
    const coll = CANONICAL[k];
    const id = isObject(v) ? v.entityId : undefined;
    if (coll && !idsNamed(state, coll).has(String(id))) add(`projection.canonicalEntities.${k} ${String(id)} names no item of ${coll}`);
  }

  const roles = KIND_ROLES[kind] ?? [];
  for (const [i, r] of itemsOf(state.representations).entries()) {
    const role = String(r.role);
    const at = `state.representations.items[${i}]`;
    if (!roles.includes(role)) add(`${at}.role ${role} is not allowed for ${kind}`);
    const subject = isObject(r.subject) ? r.subject : undefined;
    if (SUBJECT_ROLES.has(role) && !subject) add(`${at} needs a subject`);
    if (subject) {
      const coll = SUBJECT_COLLECTIONS[String(subject.kind)];
      if (!coll || !idsNamed(state, coll).has(String(subject.id))) add(`${at}.subject ${String(subject.kind)} ${String(subject.id)} names nothing`);
    }
    if (FRAME_ROLES.has(role) && !(isObject(r.position) && typeof r.position.frame === 'number')) add(`${at} needs position.frame`);
  }

  for (const [collection, member, targets] of KIND_REFERENCES[kind] ?? []) {
    const known = new Set(targets.flatMap((t) => [...idsNamed(state, t)]));
    eachCollection(state, 'state', (c, path) => {
      if (!path.endsWith(`.${collection}`)) return;
      for (const [i, it] of c.items.entries()) {
        if (!isObject(it) || !(member in it)) continue;
        const v = it[member];
        for (const id of Array.isArray(v) ? v : [v]) if (typeof id === 'string' && !known.has(id)) add(`${path}.items[${i}].${member} ${id} names nothing`);
      }
    });
  }

  // Route targets of sends and route relationships (external ones excepted).
  if (kind === 'audio') {
    const targets: Record<string, Set<string>> = {
      route: idsNamed(state, 'tracks'), group: idsNamed(state, 'routeGroups'), vca: idsNamed(state, 'vcas'), processor: idsNamed(state, 'processors'),
    };
    for (const key of ['sends', 'routeRelationships'])
      eachCollection(state, 'state', (c, path) => {
        if (!path.endsWith(`.${key}`)) return;
        for (const [i, it] of c.items.entries()) {
          const t = isObject(it) && isObject(it.target) ? it.target : undefined;
          if (t && t.kind !== 'external' && !targets[String(t.kind)]?.has(String(t.id))) add(`${path}.items[${i}].target ${String(t.kind)} ${String(t.id)} names nothing`);
        }
      });
  }
  if (kind === 'three-d' && isObject(state.projectGraph) && typeof state.projectGraph.subjectId === 'string' && !idsNamed(state, 'materials').has(state.projectGraph.subjectId))
    add(`state.projectGraph.subjectId ${state.projectGraph.subjectId} names no material`);
  if (kind === 'vector') {
    const resources = idsNamed(state, 'resources');
    for (const [i, o] of itemsOf(state.objects).entries())
      for (const k of ['fill', 'stroke']) {
        const paint = o[k];
        if (isObject(paint) && typeof paint.resourceId === 'string' && !resources.has(paint.resourceId)) add(`state.objects.items[${i}].${k}.resourceId ${paint.resourceId} names nothing`);
      }
  }

  const assets = isObject(doc.assets) ? doc.assets : {};
  const walkAssets = (v: unknown, path: string) => {
    if (Array.isArray(v)) return v.forEach((x, i) => walkAssets(x, `${path}[${i}]`));
    if (!isObject(v)) return;
    for (const [k, child] of Object.entries(v)) {
      if ((k === 'assetId' || k.endsWith('AssetId')) && typeof child === 'string' && !(child in assets))
        add(`${path}.${k} ${child} is not a declared asset`);
      walkAssets(child, `${path}.${k}`);
    }
  };
  walkAssets(state, 'state');
  let total = 0;
  for (const [id, a] of Object.entries(assets)) {
    if (!isObject(a)) continue;
    if (typeof a.sha256 !== 'string' || !HEX64.test(a.sha256) || a.blob !== `.session-objects/${a.sha256}`) add(`assets.${id}.blob must be its content address`);
    total += typeof a.sizeBytes === 'number' ? a.sizeBytes : 0;
  }
  if (total > PREVIEW_BYTES_LIMIT) add(`assets exceed ${PREVIEW_BYTES_LIMIT} aggregate bytes`);
  return issues;
}

// The whole check: the schema, then the semantic rules.
export function validateSessionPreview(doc: unknown): Outcome {
  const schema = schemaCheck(doc);
  if (!schema.ok) return schema;
  const issues = semanticIssues(doc as Rec);
  if (issues.length === 0) return { ok: true };
  const v = (doc as Rec).schemaVersion === 2 ? 'V2' : 'V1';
  return { ok: false, message: `Session preview ${v} semantic validation failed: ${issues.slice(0, SHOWN).join('; ')}` };
}
