// The vocabulary of session tools (the media tools a session's agent may
// call), their prices and input schemas, and the media formats that tools
// and panels recognise.

export const MILLIUNITS_PER_UNIT = 1000;

// The maker's web domain, in front of every metadata key.
export const META_KEY_PREFIX = 'brannoc.com/';
export const META_KEY = Object.freeze({
  TOOL: `${META_KEY_PREFIX}tool`,
  COST: `${META_KEY_PREFIX}cost`,
  BUDGET: `${META_KEY_PREFIX}budget`,
  PURPOSE: `${META_KEY_PREFIX}purpose`,
} as const);

export const PURPOSE = Object.freeze({
  checkpoint: { tools: ['inspect_media'], callsPerTurn: 3, callsPerSession: 40 },
  media_read: { tools: ['inspect_media'], callsPerTurn: 8, callsPerSession: 40 },
} as const);
export const PURPOSE_REFUSAL = 'invalid_input';

export const INPUT_MEASURE = Object.freeze(['seconds', 'mebibytes', 'megapixelSeconds', 'frames'] as const);
export type InputMeasure = (typeof INPUT_MEASURE)[number];
export const BYTES_PER_MEBIBYTE = 1_048_576;
export const INPUT_MEASURE_REFUSAL = 'invalid_input';

export class InputMeasureError extends Error {
  readonly category = INPUT_MEASURE_REFUSAL;
  constructor(message: string) {
    super(message);
    this.name = 'InputMeasureError';
  }
}

export const CATEGORY = Object.freeze(['understand', 'process', 'generate'] as const);
export const MEDIA_KIND = Object.freeze(['text', 'image', 'vector', 'audio', 'video', 'mesh', 'data'] as const);
export type MediaKind = (typeof MEDIA_KIND)[number];
export const INLINE_MEDIA_KINDS = Object.freeze(['text'] as const);

export const OPERATION_PROPERTY = 'operation';
export const TIER_PROPERTY = 'tier';

export const OPERATION = Object.freeze({
  inspect_media: ['answer', 'extract_text'],
  generate_image: ['generate', 'edit', 'generate_vector'],
  process_image: ['remove_background', 'erase', 'select_object', 'upscale', 'restore_face', 'vectorize'],
  generate_material: ['generate'],
  transcribe: ['transcribe'],
  process_audio: ['isolate_voice', 'separate_stems'],
  generate_audio: ['speech', 'music', 'sound_effect', 'video_sound'],
  generate_video: ['from_text', 'from_frames', 'from_references', 'multi_shot'],
  process_video: ['remove_background', 'upscale', 'interpolate', 'lip_sync'],
  generate_3d: ['from_text', 'from_image'],
} as const);
export type ToolName = keyof typeof OPERATION;
export const TOOL = Object.freeze(Object.keys(OPERATION) as ToolName[]);
export const TOOL_CATEGORY: Readonly<Record<ToolName, (typeof CATEGORY)[number]>> = Object.freeze({
  inspect_media: 'understand',
  generate_image: 'generate',
  process_image: 'process',
  generate_material: 'generate',
  transcribe: 'understand',
  process_audio: 'process',
  generate_audio: 'generate',
  generate_video: 'generate',
  process_video: 'process',
  generate_3d: 'generate',
});

export const TOOL_KIND = Object.freeze(['task', 'job'] as const);
export const JOB_TOOL = Object.freeze({ STATUS: 'job_status', CANCEL: 'cancel_job' } as const);
export const JOB_ID_ARGUMENT = 'job_id';
export const JOB_STATE = Object.freeze(['running', 'succeeded', 'failed', 'cancelled'] as const);
export const FINAL_JOB_STATES = Object.freeze(['succeeded', 'failed', 'cancelled'] as const);

export const TIER = Object.freeze(['draft', 'standard', 'best'] as const);
export const LATENCY = Object.freeze({ seconds: 300, minute: 900, minutes: 3600 } as const); // job lifetimes in seconds
export const FAST_PATH_LATENCIES = Object.freeze(['seconds'] as const);

export const TIMING = Object.freeze({
  FAST_PATH_WAIT_SECONDS: 20,
  SESSION_CALL_MARGIN_SECONDS: 15,
  SESSION_CALL_WAIT_SECONDS: 35,
  JOB_POLL_INTERVAL_SECONDS: 2,
  JOB_FOLLOW_MARGIN_SECONDS: 60,
  RETRY_BACKOFF_CEILING_SECONDS: 60,
  TRANSFER_IDLE_LIMIT_SECONDS: 120,
} as const);
export const RETRY_TIME_STATUSES = Object.freeze([429, 503] as const);

export const ERROR_CATEGORY = Object.freeze([
  'invalid_input', 'refused', 'budget_exceeded', 'too_many_jobs', 'unavailable', 'failed', 'not_found',
] as const);

export const INPUT_SCHEMA_TYPES = Object.freeze(['string', 'number', 'integer', 'boolean', 'array'] as const);
export const INPUT_SCHEMA_ITEM_TYPES = Object.freeze(['string'] as const);
export const FORBIDDEN_SCHEMA_KEYWORDS = Object.freeze([
  'oneOf', 'anyOf', 'allOf', 'not', 'if', 'then', 'else', 'dependentSchemas',
] as const);
export const LOWEST_MCP_REVISION = '2025-06-18';

export const UPLOAD = Object.freeze({
  STATUS_UNAUTHORISED: 401,
  STATUS_CREATED: 201,
  STATUS_TOO_LARGE: 413,
  MAX_BYTES: 536_870_912,
  REFERENCE_PREFIX: 'upload:',
  MEDIA_KIND_HEADER: 'Brannoc-Media-Kind',
} as const);
export const TOOL_EVENTS_ROUTE = '/agent/tool-events';
export const RESULTS_FOLDER = 'generated';
export const RESULT_RECEIPT = Object.freeze(['not-on-relay', 'not-fetched', 'not-written'] as const);
export const SESSION_TOOLS_INPUT = 'session_tools';
export const SESSION_TOOLS_MATERIALIZER = 'app_stream.tools';

// ---- Media formats ----

export interface KnownFormat {
  name: string; // upper-case key
  label: string;
  mediaType: string;
  extensions: readonly string[];
  kind: MediaKind;
  registered?: boolean; // media formats only
}

const row = (name: string, label: string, mediaType: string, extensions: string[], kind: MediaKind, registered?: boolean): KnownFormat =>
  Object.freeze({ name, label, mediaType, extensions: Object.freeze(extensions), kind, ...(registered === undefined ? {} : { registered }) });

export const PICTURE_FORMATS: readonly KnownFormat[] = Object.freeze([
  row('PNG', 'PNG', 'image/png', ['.png'], 'image'),
  row('JPEG', 'JPEG', 'image/jpeg', ['.jpg', '.jpeg'], 'image'),
  row('WEBP', 'WebP', 'image/webp', ['.webp'], 'image'),
  row('GIF', 'GIF', 'image/gif', ['.gif'], 'image'),
  row('BMP', 'BMP', 'image/bmp', ['.bmp'], 'image'),
  row('TIFF', 'TIFF', 'image/tiff', ['.tif', '.tiff'], 'image'),
  row('SVG', 'SVG', 'image/svg+xml', ['.svg', '.svgz'], 'vector'),
]);

export const MEDIA_FORMATS: readonly KnownFormat[] = Object.freeze([
  row('AAC', 'AAC', 'audio/aac', ['.aac'], 'audio', true),
  row('AIFF', 'AIFF', 'audio/aiff', ['.aiff', '.aif', '.aifc'], 'audio', false),
  row('CAF', 'CAF', 'audio/x-caf', ['.caf'], 'audio', false),
  row('FLAC', 'FLAC', 'audio/flac', ['.flac'], 'audio', true),
  row('M4A', 'M4A', 'audio/mp4', ['.m4a'], 'audio', true),
  row('MP3', 'MP3', 'audio/mpeg', ['.mp3'], 'audio', true),
  row('OGG', 'Ogg', 'audio/ogg', ['.ogg', '.oga'], 'audio', true),
  row('MATROSKA_AUDIO', 'Matroska audio', 'audio/matroska', ['.mka'], 'audio', true),
  row('OPUS', 'Opus', 'audio/opus', ['.opus'], 'audio', true),
  row('WAV', 'WAV', 'audio/wav', ['.wav', '.wave', '.bwf'], 'audio', false),
  row('WAVE64', 'Wave64', 'audio/x-w64', ['.w64'], 'audio', false),
  row('WMA', 'WMA', 'audio/x-ms-wma', ['.wma'], 'audio', false),
  row('AVI', 'AVI', 'video/x-msvideo', ['.avi'], 'video', false),
  row('M4V', 'M4V', 'video/x-m4v', ['.m4v'], 'video', false),
  row('MATROSKA', 'Matroska', 'video/matroska', ['.mkv'], 'video', true),
  row('MP4', 'MP4', 'video/mp4', ['.mp4'], 'video', true),
  row('MPEG', 'MPEG', 'video/mpeg', ['.mpeg', '.mpg'], 'video', true),
  row('MPEG_TS', 'MPEG-TS', 'video/mp2t', ['.m2ts', '.mts'], 'video', true),
  row('QUICKTIME', 'QuickTime', 'video/quicktime', ['.mov'], 'video', true),
  row('WEBM', 'WebM', 'video/webm', ['.webm'], 'video', false),
  row('GLTF_BINARY', 'glTF binary', 'model/gltf-binary', ['.glb'], 'mesh', true),
  row('GLTF', 'glTF', 'model/gltf+json', ['.gltf'], 'mesh', true),
  row('OBJ', 'OBJ', 'model/obj', ['.obj'], 'mesh', true),
  row('FBX', 'FBX', 'model/x-fbx', ['.fbx'], 'mesh', false),
  row('STL', 'STL', 'model/stl', ['.stl'], 'mesh', true),
  row('PLY', 'PLY', 'model/x-ply', ['.ply'], 'mesh', false),
  row('USD', 'USD', 'model/x-usd', ['.usd', '.usdc'], 'mesh', false),
  row('USDA', 'USDA', 'model/vnd.usda', ['.usda'], 'mesh', true),
  row('USDZ', 'USDZ', 'model/vnd.usdz+zip', ['.usdz'], 'mesh', true),
  row('JSON', 'JSON', 'application/json', ['.json'], 'data', true),
  row('CSV', 'CSV', 'text/csv', ['.csv'], 'data', true),
]);

export const KNOWN_FORMATS: readonly KnownFormat[] = Object.freeze([...PICTURE_FORMATS, ...MEDIA_FORMATS]);

const column = <K extends keyof KnownFormat>(rows: readonly KnownFormat[], key: K) =>
  Object.freeze(Object.fromEntries(rows.map((r) => [r.name, r[key]]))) as Readonly<Record<string, KnownFormat[K]>>;

export const PICTURE_FORMAT = Object.freeze(Object.fromEntries(PICTURE_FORMATS.map((r) => [r.name, r.mediaType])));
export const PICTURE_FORMAT_EXTENSIONS = column(PICTURE_FORMATS, 'extensions');
export const PICTURE_FORMAT_KIND = column(PICTURE_FORMATS, 'kind');
export const PICTURE_FORMAT_LABEL = column(PICTURE_FORMATS, 'label');
export const MEDIA_FORMAT = Object.freeze(Object.fromEntries(MEDIA_FORMATS.map((r) => [r.name, r.mediaType])));
export const MEDIA_FORMAT_EXTENSIONS = column(MEDIA_FORMATS, 'extensions');
export const MEDIA_FORMAT_KIND = column(MEDIA_FORMATS, 'kind');
export const MEDIA_FORMAT_LABEL = column(MEDIA_FORMATS, 'label');
export const MEDIA_FORMAT_REGISTERED = column(MEDIA_FORMATS, 'registered') as Readonly<Record<string, boolean>>;

// The format of a file: by its content type first (parameters cut off),
// then by the extension of its last path element.
export function formatOfFile(path: string, contentType?: string): KnownFormat | undefined {
  const type = (contentType ?? '').split(';')[0].trim().toLowerCase();
  if (type !== '') {
    const byType = KNOWN_FORMATS.find((f) => f.mediaType === type);
    if (byType) return byType;
  }
  const dot = path.lastIndexOf('.');
  if (dot < 0 || dot < path.lastIndexOf('/')) return undefined;
  const ext = path.slice(dot).toLowerCase();
  return KNOWN_FORMATS.find((f) => f.extensions.includes(ext));
}

// ---- Units and prices ----

const isWholeAmount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export interface UnitAccount {
  availableUnits?: number;
  ceilingUnits?: number;
  chargedUnits?: number;
  heldUnits?: number;
}

// Whole units the account can still spend, or nothing when it cannot tell.
export function unitsLeft(account: UnitAccount): number | undefined {
  const charged = account.chargedUnits ?? 0;
  const held = account.heldUnits ?? 0;
  if (!isWholeAmount(charged) || !isWholeAmount(held)) return undefined;
  if (account.availableUnits !== undefined) return isWholeAmount(account.availableUnits) ? account.availableUnits : undefined;
  if (account.ceilingUnits === undefined) return undefined;
  if (!isWholeAmount(account.ceilingUnits)) return undefined;
  return Math.max(0, account.ceilingUnits - charged - held);
}

export interface ToolPrice {
  rateMilliunits: number;
  tierRateMilliunits?: Record<string, number>;
  per?: string[];
  perInput?: { property: string; measure: string; rateMilliunits: number }[];
}

export interface InputMeasures {
  durationSeconds?: number;
  bytes?: number;
  megapixelSeconds?: number;
  frames?: number;
}

type Schema = { properties?: Record<string, { type?: string; default?: unknown }> };

const isAmount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

function measureOf(m: InputMeasures, measure: InputMeasure): unknown {
  switch (measure) {
    case 'seconds':
      return m.durationSeconds;
    case 'mebibytes':
      return typeof m.bytes === 'number' ? m.bytes / BYTES_PER_MEBIBYTE : m.bytes;
    case 'megapixelSeconds':
      return m.megapixelSeconds;
    case 'frames':
      return m.frames;
  }
}

// The units one call costs.
export function callPriceUnits(
  price: ToolPrice,
  args: Record<string, unknown>,
  schema: Schema,
  measures: Record<string, InputMeasures>,
): number {
  const tier = args[TIER_PROPERTY];
  let rate = price.rateMilliunits;
  if (typeof tier === 'string' && (TIER as readonly string[]).includes(tier) && price.tierRateMilliunits?.[tier] !== undefined)
    rate = price.tierRateMilliunits[tier];
  let total = rate;
  for (const property of price.per ?? []) {
    const value = property in args ? args[property] : schema.properties?.[property]?.default;
    if (!isAmount(value)) throw new RangeError(`call price needs a non-negative number for "${property}"`);
    total *= value;
  }
  for (const entry of price.perInput ?? []) {
    const type = schema.properties?.[entry.property]?.type;
    if (type !== 'string' && type !== 'array')
      throw new RangeError(`perInput names "${entry.property}", which is not a file property of the schema`);
    if (!(INPUT_MEASURE as readonly string[]).includes(entry.measure))
      throw new RangeError(`perInput names the unknown measure ${entry.measure}`);
    const value = args[entry.property];
    let refs: string[];
    if (value === undefined) refs = [];
    else if (typeof value === 'string') refs = [value];
    else if (Array.isArray(value) && value.every((v) => typeof v === 'string')) refs = value;
    else throw new InputMeasureError(`"${entry.property}" does not hold file references`);
    for (const ref of refs) {
      const m = measures[ref];
      if (m === undefined) throw new InputMeasureError(`no measures for "${ref}"`);
      const amount = measureOf(m, entry.measure as InputMeasure);
      if (!isAmount(amount)) throw new InputMeasureError(`"${ref}" has no ${entry.measure} measure`);
      total += entry.rateMilliunits * Math.ceil(amount);
    }
  }
  return Math.ceil(total / MILLIUNITS_PER_UNIT);
}

// ---- Input schemas ----

const NOT_WALKED = new Set(['const', 'default', 'enum', 'examples']);
const MEMBER_MAPS = new Set(['$defs', 'definitions', 'dependentSchemas', 'patternProperties', 'properties']);
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

function collectKeywords(node: unknown, found: Set<string>): void {
  if (Array.isArray(node)) {
    node.forEach((n) => collectKeywords(n, found));
    return;
  }
  if (!isObject(node)) return;
  for (const [key, value] of Object.entries(node)) {
    found.add(key);
    if (NOT_WALKED.has(key)) continue;
    if (MEMBER_MAPS.has(key) && isObject(value)) {
      Object.values(value).forEach((v) => collectKeywords(v, found));
      continue;
    }
    collectKeywords(value, found);
  }
}

// What breaks the rules for a tool's input schema; empty when nothing does.
export function inputSchemaViolations(schema: unknown): string[] {
  if (!isObject(schema) || schema.type !== 'object')
    return ['the input schema must be an object schema with type "object"'];
  const out: string[] = [];
  const found = new Set<string>();
  collectKeywords(schema, found);
  for (const k of FORBIDDEN_SCHEMA_KEYWORDS) if (found.has(k)) out.push(`the input schema must not use "${k}"`);
  const properties = schema.properties;
  if (!isObject(properties)) {
    out.push('the input schema must list its properties');
    return out;
  }
  if (!Array.isArray(schema.required) || !schema.required.includes(OPERATION_PROPERTY))
    out.push(`the input schema must require "${OPERATION_PROPERTY}"`);
  const op = properties[OPERATION_PROPERTY];
  if (
    !isObject(op) ||
    op.type !== 'string' ||
    !Array.isArray(op.enum) ||
    op.enum.length === 0 ||
    !op.enum.every((v) => typeof v === 'string')
  )
    out.push(`"${OPERATION_PROPERTY}" must be a string enum of the operations offered`);
  for (const [name, prop] of Object.entries(properties)) {
    const type = isObject(prop) ? prop.type : undefined;
    if (typeof type !== 'string' || !(INPUT_SCHEMA_TYPES as readonly string[]).includes(type)) {
      out.push(`property "${name}" must have one of the types ${INPUT_SCHEMA_TYPES.map((t) => `"${t}"`).join(', ')}`);
      continue;
    }
    if (type === 'array') {
      const items = (prop as Record<string, unknown>).items;
      if (!isObject(items) || items.type !== 'string') out.push(`array property "${name}" must hold items of type "string"`);
    }
  }
  return out;
}

// Refuses a call whose purpose marker names no purpose, or a purpose that
// does not allow this tool.
export function purposeMarkerRefusal(tool: string, metadata: Record<string, unknown> | undefined): typeof PURPOSE_REFUSAL | undefined {
  if (!metadata || !(META_KEY.PURPOSE in metadata)) return undefined;
  const purpose = metadata[META_KEY.PURPOSE];
  if (typeof purpose !== 'string' || !Object.prototype.hasOwnProperty.call(PURPOSE, purpose)) return PURPOSE_REFUSAL;
  const tools = PURPOSE[purpose as keyof typeof PURPOSE].tools as readonly string[];
  return tools.includes(tool) ? undefined : PURPOSE_REFUSAL;
}
