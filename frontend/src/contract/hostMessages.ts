// The messages between a workspace page (the session page a capsule serves,
// shown in a frame) and the page that hosts it: names, fields, reasons,
// limits, and the panel documents that session tools show in a sandboxed
// frame. Everything here is pure, so the frames and the previews share it.

import { PANEL_FRAME_SCRIPT } from './panelFrame';

export const VERSION = 1;
export const acceptsVersion = (value: unknown): boolean => value === 1;

export const HOST_MESSAGE_SCHEMA_VERSION = 1;
export const acceptsHostMessageVersion = (value: unknown): boolean => value === HOST_MESSAGE_SCHEMA_VERSION;
export const HOST_MESSAGE_SESSION_SOURCE = 'app-stream';
export const HOST_MESSAGES_DISPLAY_ONLY = true;
export const HOST_MESSAGE_STATUS = 'confirmed';

// The maker's web pages that may host a session, and the two origins under
// which the desktop shell serves this page (its own scheme, and the browser
// bridge on loopback).
export const HOST_PAGE_ORIGINS = Object.freeze([
  'https://brannoc.com',
  'https://preview.brannoc.com',
  'https://dev.brannoc.com',
] as const);
export const DESKTOP_HOST_ORIGINS = Object.freeze(['tavrel://app', 'http://127.0.0.1'] as const);

export const HOST_MESSAGE = Object.freeze({
  TIME: 'app_stream_time',
  PROMPT: 'app_stream_prompt',
  KEY_KEPT: 'app_stream_key_kept',
  LAST_PICTURE: 'app_stream_last_picture',
  PANEL: 'app_stream_panel',
  SESSION_ENDED: 'session_ended',
  SESSION_MOVING: 'session_moving',
  PROMPT_STARTED: 'prompt_started',
  PROMPT_ENDED: 'prompt_ended',
  PROMPT_REFUSED: 'prompt_refused',
  APP_UNRESPONSIVE: 'app_unresponsive',
  APP_RESPONSIVE: 'app_responsive',
  SESSION_LIMIT_APPROACHING: 'session_limit_approaching',
  STARTING_FILES_PLACED: 'starting_files_placed',
  APP_RESTART_REQUESTED: 'app_restart_requested',
  APP_END_REQUESTED: 'app_end_requested',
  SESSION_LAST_PICTURE: 'session_last_picture',
  SESSION_SAVE_FILE: 'session_save_file',
  SESSION_CONNECTION_LOST: 'session_connection_lost',
  SESSION_CONNECTION_RESTORED: 'session_connection_restored',
  PANEL_SHOWN: 'panel_shown',
  PANEL_REFUSED: 'panel_refused',
} as const);
export type HostMessageName = (typeof HOST_MESSAGE)[keyof typeof HOST_MESSAGE];

// The fields each message carries besides its envelope.
export const HOST_MESSAGE_FIELDS: Readonly<Record<HostMessageName, readonly string[]>> = Object.freeze({
  app_stream_time: [],
  app_stream_prompt: ['text', 'submissionId'],
  app_stream_key_kept: [],
  app_stream_last_picture: [],
  app_stream_panel: ['panelId', 'opens', 'html', 'linkOrigins', 'run'],
  session_ended: ['reason', 'endReason', 'appTitle'],
  session_moving: ['reason', 'endReason', 'appTitle'],
  prompt_started: ['submissionId', 'turnId'],
  prompt_ended: ['submissionId', 'turnId', 'status'],
  prompt_refused: ['submissionId', 'reason'],
  app_unresponsive: [],
  app_responsive: [],
  session_limit_approaching: [],
  starting_files_placed: ['id', 'files'],
  app_restart_requested: [],
  app_end_requested: [],
  session_last_picture: ['picture'],
  session_save_file: ['path', 'name', 'kind'],
  session_connection_lost: [],
  session_connection_restored: [],
  panel_shown: [],
  panel_refused: [],
});

// Host to session page: the first five; the rest go the other way.
export const HOST_TO_SESSION_MESSAGES = Object.freeze([
  HOST_MESSAGE.TIME,
  HOST_MESSAGE.PROMPT,
  HOST_MESSAGE.KEY_KEPT,
  HOST_MESSAGE.LAST_PICTURE,
  HOST_MESSAGE.PANEL,
] as const);

export const SESSION_ENDED_REASON = Object.freeze([
  'user_ended',
  'idle_timeout',
  'max_session_length',
  'host_close',
  'host_restart',
  'project_part_missed',
  'save_part_missed',
] as const);
export const NEVER_SENT_SESSION_ENDED_REASONS = Object.freeze(['user_ended'] as const);
export const SESSION_MOVING_REASON = Object.freeze(['machine_stop'] as const);
export const PROMPT_ENDED_STATUS = Object.freeze(['completed', 'blocked', 'failed', 'stopped'] as const);
export const PROMPT_MESSAGE_STATUS = 'confirmed';
export const PROMPT_REFUSED_REASON = Object.freeze([
  'invalid-prompt',
  'invalid-submission-id',
  'prompt-pending',
  'conversation-started',
  'session-unavailable',
] as const);

export const PROMPT_SUBMISSION_ID_PATTERN = /^[A-Za-z0-9._:-]{8,160}$/;
export const isPromptSubmissionId = (value: unknown): value is string =>
  typeof value === 'string' && PROMPT_SUBMISSION_ID_PATTERN.test(value);

export const PAGE_LIFECYCLE_EVENT = Object.freeze({
  WORKSPACE_UI_LOADED: 'workspace_ui_loaded',
  CONNECT_REQUIRED: 'connect_required',
  STREAM_CONNECTING: 'stream_connecting',
  STREAM_READY: 'stream_ready',
  STREAM_ERROR: 'stream_error',
} as const);
export const PAGE_LIFECYCLE_REASONS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  workspace_ui_loaded: ['component-mounted'],
  connect_required: ['agent-health-ready'],
  stream_connecting: [
    'stream-requested',
    'stream-no-video-after-ui-ready',
    'host-postmessage',
    'manual-connect-button',
    'post-upload',
  ],
  stream_ready: ['visible-stream-ready'],
  stream_error: ['app-unavailable', 'session-ended', 'stream-taken-over'],
});

export const APP_STATE = Object.freeze(['working', 'never-started', 'stopped-answering', 'starting', 'ready'] as const);
export const APP_UNRESPONSIVE_STATES = Object.freeze(['never-started', 'stopped-answering'] as const);
export const APP_RESPONSIVENESS = Object.freeze(['answering', 'busy', 'silent'] as const);
export const APP_RESPONSIVE_REASON = 'answering';
export const SESSION_LIMIT_REASON = 'max_session_length';
export const SESSION_CONNECTION_LOST_REASON = 'socket_closed';
export const SESSION_CONNECTION_RESTORED_REASON = 'reconnected';
export const IN_REQUEST_PING_SECONDS = 10;
export const TAKING_LONGER_THAN_USUAL_AFTER_SECONDS = 180;
export const WORKING_SOFT_OFFER_AFTER_SECONDS = 600;

export const STARTING_FILE_OUTCOME = Object.freeze(['placed', 'kept', 'refused'] as const);

const AUDIO_STARTING = [
  '.aac', '.aiff', '.aif', '.aifc', '.caf', '.flac', '.m4a', '.mp3', '.ogg', '.oga', '.mka', '.opus',
  '.wav', '.wave', '.bwf', '.w64', '.wma',
];
const RASTER_STARTING = ['.jpeg', '.jpg', '.png', '.webp', '.gif', '.bmp', '.tif', '.tiff', '.svg', '.svgz'];
export const STARTING_FILE_EXTENSIONS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  'audio.timeline-mixer': AUDIO_STARTING,
  'video.program-timeline': [
    '.png', '.jpg', '.jpeg', '.webp', '.gif', '.bmp', '.tif', '.tiff', '.aac', '.aiff', '.aif', '.aifc',
    '.flac', '.m4a', '.mp3', '.ogg', '.oga', '.opus', '.wav', '.wave', '.bwf', '.avi', '.m4v', '.mkv',
    '.mp4', '.mpeg', '.mpg', '.m2ts', '.mts', '.mov', '.webm',
  ],
  'three-d.scene-inspector': ['.glb', '.gltf', '.obj', '.fbx', '.stl', '.ply', '.usd', '.usdc', '.usda', '.usdz'],
  'game.scene-project': ['.png', '.jpg', '.jpeg', '.webp', '.bmp', '.mp3', '.ogg', '.wav', '.glb', '.gltf', '.obj', '.fbx'],
  'image.composite-layers': RASTER_STARTING,
  'paint.canvas-layers': RASTER_STARTING,
  'vector.page-objects': ['.png', '.jpg', '.jpeg', '.webp', '.gif', '.bmp', '.tif', '.tiff', '.svgz'],
  'document.flow-pages': [],
  'sheet.workbook-regions': [],
  'diagram.pages-geometry': [],
  'deck.slides-layout': [],
});

export const SESSION_LIMIT = Object.freeze({
  LEAD_INPUT: 'limit_approaching_lead_seconds',
  LEAD_MATERIALIZER: 'app_stream.limit_approaching_lead_seconds',
  LEAD_DEFAULT_SECONDS: 120,
  CONTINUES_INPUT: 'session_continues_past_limit',
  CONTINUES_MATERIALIZER: 'app_stream.session_continues_past_limit',
  IDLE_CLOCK_INPUT: 'idle_clock_started_at_ms',
  IDLE_CLOCK_MATERIALIZER: 'app_stream.idle_clock_started_at',
  FORMER_IDLE_CLOCK_INPUT: 'last_activity_at_ms',
  FORMER_IDLE_CLOCK_MATERIALIZER: 'app_stream.last_activity_at',
  NO_PREVIOUS_ACTIVITY: 0,
} as const);
export const IDLE_CLOCK_SOURCE = Object.freeze(['attach', 'input', 'input-future', 'input-stale-ignored'] as const);

export const SESSION_UPLOAD = Object.freeze({
  VERSIONS_INPUT: 'session_upload_versions',
  VERSIONS_MATERIALIZER: 'app_stream.session_upload_versions',
  BASE_DOWNLOAD_INPUT: 'project_base_download_url',
  PATH_CLASSES_VERSION: 4,
  PATH_CLASS_FIELD: 'pathClass',
  PATH_CLASSES: ['visitor', 'derived'],
} as const);
export const SESSION_UPLOAD_WHOLE_PROJECT = true;
export const SESSION_UPLOAD_ONE_AT_A_TIME = true;

export const HOST_INPUT = Object.freeze({
  ORIGIN: { input: 'host_origin', materializer: 'app_stream.host_origin' },
  ACTIONS: { input: 'host_actions', materializer: 'app_stream.host_actions' },
  KEPT_KEYS: { input: 'host_kept_keys', materializer: null, maxChars: 300 },
  END_LABEL: { input: 'host_end_label', materializer: null, maxChars: 40 },
  TITLE: { input: 'host_title', materializer: null },
} as const);
export const HOST_ACTIONS = Object.freeze(['restart', 'restart_request', 'save_file', 'end_request'] as const);
export const HOST_TRANSITION_ACTIONS = Object.freeze(['restart'] as const);
export const HOST_TITLE = Object.freeze(['document_and_app', 'document', 'app', 'none'] as const);
export const HOST_TITLE_DEFAULT = 'document_and_app';
export const HOST_HEALTH_FIELD = 'host';
export const HOST_STOP_REASON_FIELD = 'reason';
// A host stop's reason and the end reason it leads to; "move" is the default.
export const HOST_STOP_REASON = Object.freeze({ move: 'machine_stop', close: 'host_close', restart: 'host_restart' } as const);
export const HOST_STOP_REASON_DEFAULT = 'move';
export const ADD_TIME_LABEL_FIELD = 'addTimeLabel';
export const ADD_TIME_LABEL_MAX_CHARS = 40;
export const ADD_TIME_TRANSITION_LABEL = 'Add time';

export const CONNECT_MESSAGE = 'app_stream_connect';
export const CONNECT_READY_AT_FIELD = 'readyAt';
export const CONNECT_READY_AT = Object.freeze(['stream', 'app-picture'] as const);
export const CONNECT_READY_AT_DEFAULT = 'stream';
export const APP_PICTURE_MAX_SECONDS = 30;

export const LAST_PICTURE_MEDIA_TYPE = 'image/jpeg';
export const LAST_PICTURE_LONGEST_SIDE = 320;
export const LAST_PICTURE_MAX_BYTES = 65_536;

// ---- Panels ----

export const PANEL_MESSAGE_STATUS = 'agreed';
export const PANEL_REFUSAL = Object.freeze({ INVALID: 'invalid-panel', TOO_LARGE: 'too-large' } as const);
export type PanelRefusal = (typeof PANEL_REFUSAL)[keyof typeof PANEL_REFUSAL];
export const PANEL_RUN_STATE = Object.freeze(['working', 'ready', 'failed'] as const);
export const PANEL_MAX_HTML_BYTES = 524_288;
export const PANEL_MAX_RUN_DEPTH = 32;
export const PANEL_SAVE_SPACING_MS = 100;
export const PANEL_FRAME_SANDBOX = 'allow-scripts';
export const PANEL_ASK_ACTIONS = Object.freeze(['save', 'place'] as const);
export const PANEL_FILE_KEY_MEMBER = 'brannocFileKey';
export const PANEL_FRAME_MESSAGE = Object.freeze({
  READY: 'brannoc_panel_ready',
  SETUP: 'brannoc_panel_setup',
  RUN: 'brannoc_panel_run',
  LINKS: 'brannoc_panel_links',
  ASK: 'brannoc_panel_ask',
  OUTCOME: 'brannoc_panel_outcome',
  ACTIVITY: 'brannoc_panel_activity',
} as const);
export const PANEL_PANE_COLOURS = Object.freeze([
  '--text', '--muted', '--surface', '--border', '--accent', '--accent-strong', '--on-accent',
  '--control-bg', '--input-bg', '--green', '--red', '--warn',
] as const);
export const PANEL_PANE_FONTS = Object.freeze(['--font', '--font-mono'] as const);
export const PANEL_FRAMED_BUTTON_CLASSES = Object.freeze([
  'framed-button', 'framed-primary', 'framed-accent', 'framed-danger', 'framed-icon', 'framed-large',
] as const);
export const PANEL_PHONE_ATTRIBUTE = 'data-phone';
export const PANEL_FRAME_SCRIPT_PATH = 'base/linux/vendor/brannoc-panel.js';

const isPlainRecord = (v: unknown): v is Record<string, unknown> => {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
};

// The UTF-8 length of a text without encoding it.
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

const NAMED_REFERENCES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decodeReferences(text: string): string {
  return text.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[A-Za-z]+);/g, (whole, ref: string) => {
    if (ref[0] !== '#') return NAMED_REFERENCES[ref] ?? whole;
    const cp = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
    if (!Number.isFinite(cp) || cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return '\ufffd';
    return String.fromCodePoint(cp);
  });
}

// The text of the first title element, references decoded and white space
// folded; empty when there is none.
export function panelTitle(html: string): string {
  const m = /<title(?:\s[^>]*)?>([\s\S]*?)<\/title\s*>/i.exec(html);
  if (!m) return '';
  return decodeReferences(m[1])
    .replace(/[ \t\n\f\r]+/g, ' ')
    .replace(/^ | $/g, '');
}

const ORIGIN_PATTERN = /^https:\/\/[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*(?::([1-9][0-9]{0,4}))?$/;

// An exact https origin: lower-case host labels and an optional port that is
// not 443 and has no leading zero.
export function isPanelLinkOrigin(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const m = ORIGIN_PATTERN.exec(value);
  if (!m) return false;
  return m[1] !== '443';
}

const isBinary = (v: unknown): boolean =>
  (typeof Blob !== 'undefined' && v instanceof Blob) ||
  v instanceof ArrayBuffer ||
  ArrayBuffer.isView(v as ArrayBufferView);

export function isPanelFile(value: unknown): boolean {
  if (!isPlainRecord(value)) return false;
  if (typeof value.name !== 'string' || typeof value.contentType !== 'string' || typeof value.inProject !== 'boolean')
    return false;
  const hasData = 'data' in value && value.data !== undefined;
  const hasURL = 'url' in value && value.url !== undefined;
  if (hasData === hasURL) return false;
  return hasData ? isBinary(value.data) : typeof value.url === 'string';
}

// The https origin of an address (host lower-cased, ":443" dropped), or
// nothing; an address with user information has none.
function httpsOrigin(address: string): string | undefined {
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return undefined;
  }
  if (u.protocol !== 'https:' || u.username !== '' || u.password !== '' || /^https:\/\/[^/]*@/i.test(address))
    return undefined;
  return u.port === '' || u.port === '443' ? `https://${u.hostname.toLowerCase()}` : `https://${u.hostname.toLowerCase()}:${u.port}`;
}

function isPanelValue(v: unknown, depth: number, origins: readonly string[]): boolean {
  if (depth > PANEL_MAX_RUN_DEPTH) return false;
  if (v === null || typeof v === 'string' || typeof v === 'boolean') return true;
  if (typeof v === 'number') return Number.isFinite(v);
  if (Array.isArray(v)) return v.every((x) => isPanelValue(x, depth + 1, origins));
  if (isPanelFile(v)) {
    const f = v as Record<string, unknown>;
    if ((f.name as string) === '') return false;
    if (f.path !== undefined && typeof f.path !== 'string') return false;
    if (f.url !== undefined) {
      const o = httpsOrigin(f.url as string);
      return o !== undefined && origins.includes(o);
    }
    return true;
  }
  if (isPlainRecord(v)) return Object.values(v).every((x) => isPanelValue(x, depth + 1, origins));
  return false;
}

function isPanelRun(run: unknown, origins: readonly string[]): boolean {
  if (!isPlainRecord(run)) return false;
  const { revision, state, message, inputs, outputs } = run;
  if (typeof revision !== 'number' || !Number.isSafeInteger(revision) || revision < 0) return false;
  if (!(PANEL_RUN_STATE as readonly unknown[]).includes(state)) return false;
  if (message !== undefined && typeof message !== 'string') return false;
  if (!isPlainRecord(inputs) || !Array.isArray(outputs)) return false;
  return isPanelValue(inputs, 1, origins) && isPanelValue(outputs, 1, origins);
}

// Why a panel message is refused, or nothing when it may be shown.
export function panelMessageProblem(message: unknown): PanelRefusal | undefined {
  if (
    !isPlainRecord(message) ||
    message.type !== HOST_MESSAGE.PANEL ||
    message.schemaVersion !== HOST_MESSAGE_SCHEMA_VERSION ||
    typeof message.html !== 'string'
  )
    return PANEL_REFUSAL.INVALID;
  if (utf8Length(message.html) > PANEL_MAX_HTML_BYTES) return PANEL_REFUSAL.TOO_LARGE;
  let origins: string[] = [];
  if (message.linkOrigins !== undefined) {
    if (!Array.isArray(message.linkOrigins) || !message.linkOrigins.every(isPanelLinkOrigin))
      return PANEL_REFUSAL.INVALID;
    origins = message.linkOrigins as string[];
  }
  if (!isPromptSubmissionId(message.panelId)) return PANEL_REFUSAL.INVALID;
  if (typeof message.opens !== 'boolean') return PANEL_REFUSAL.INVALID;
  if (panelTitle(message.html) === '') return PANEL_REFUSAL.INVALID;
  if (!isPanelRun(message.run, origins)) return PANEL_REFUSAL.INVALID;
  return undefined;
}

export function panelContentPolicy(nonce: string, linkOrigins: readonly string[]): string {
  const sources = ['blob:', 'data:', ...linkOrigins].join(' ');
  return [
    "default-src 'none'",
    `script-src 'nonce-${nonce}'`,
    "style-src 'unsafe-inline'",
    `img-src ${sources}`,
    `media-src ${sources}`,
    'font-src data:',
  ].join('; ');
}

const NONCE_PATTERN = /^[A-Za-z0-9+/_-]{16,}={0,2}$/;
const RAW_TEXT_ELEMENTS = ['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript'];

const escapeAttribute = (v: string) =>
  v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Where the head's start tag ends (else the html's, else the doctype's,
// else 0), and the end of the name of every script start tag, skipping
// comments, declarations and the content of raw-text elements.
function scanPanel(html: string): { insertAt: number; scriptNameEnds: number[] } {
  let head = -1;
  let htmlEnd = -1;
  let doctypeEnd = -1;
  const scriptNameEnds: number[] = [];
  const lower = html.toLowerCase();
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    if (lower.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      i = end < 0 ? html.length : end + 3;
      continue;
    }
    if (html[lt + 1] === '!' || html[lt + 1] === '?') {
      const end = html.indexOf('>', lt + 2);
      const next = end < 0 ? html.length : end + 1;
      if (doctypeEnd < 0 && lower.startsWith('<!doctype', lt)) doctypeEnd = next;
      i = next;
      continue;
    }
    const m = /^<([a-zA-Z][a-zA-Z0-9-]*)/.exec(html.slice(lt, lt + 64));
    if (!m) {
      i = lt + 1;
      continue;
    }
    const name = m[1].toLowerCase();
    const nameEnd = lt + m[0].length;
    const tagEnd = findTagEnd(html, nameEnd);
    if (name === 'script') scriptNameEnds.push(nameEnd);
    if (name === 'head' && head < 0) head = tagEnd;
    if (name === 'html' && htmlEnd < 0) htmlEnd = tagEnd;
    i = tagEnd;
    if (RAW_TEXT_ELEMENTS.includes(name)) {
      const close = new RegExp(`</${name}[\\s/>]`, 'g');
      close.lastIndex = tagEnd;
      const c = close.exec(lower);
      i = c ? c.index : html.length;
    }
  }
  const insertAt = head >= 0 ? head : htmlEnd >= 0 ? htmlEnd : doctypeEnd >= 0 ? doctypeEnd : 0;
  return { insertAt, scriptNameEnds };
}

// The end of a start tag whose name ends at `from`, with quoted attribute
// values skipped.
function findTagEnd(html: string, from: number): number {
  let quote = '';
  for (let i = from; i < html.length; i++) {
    const c = html[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '>') return i + 1;
  }
  return html.length;
}

// The HTML loaded into a panel frame: the panel with its content policy,
// the pane's stylesheet and the frame script put in front, and the nonce on
// every script of the panel.
export function panelDocument(html: string, nonce: string, linkOrigins: readonly string[], stylesheet: string): string {
  if (!NONCE_PATTERN.test(nonce)) throw new Error("a panel's nonce is 16 or more base64 characters");
  if (!linkOrigins.every(isPanelLinkOrigin)) throw new Error("a panel's link origins are exact https origins");
  if (/<\/style/i.test(stylesheet)) throw new Error("a panel's stylesheet can't hold the end of its own style element");
  const { insertAt, scriptNameEnds } = scanPanel(html);
  const nonceAttr = ` nonce="${escapeAttribute(nonce)}"`;
  const front =
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(panelContentPolicy(nonce, linkOrigins))}">` +
    `<style>${stylesheet}</style>` +
    `<script${nonceAttr}>${PANEL_FRAME_SCRIPT.replace(/<\/script/gi, '<\\/script')}</script>`;
  const cuts = [...scriptNameEnds.map((at) => ({ at, text: nonceAttr })), { at: insertAt, text: front }].sort(
    (a, b) => a.at - b.at,
  );
  let out = '';
  let last = 0;
  for (const cut of cuts) {
    out += html.slice(last, cut.at) + cut.text;
    last = cut.at;
  }
  return out + html.slice(last);
}
