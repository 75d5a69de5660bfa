// How a host attaches a session to a capsule: the start inputs, the parts
// that may follow the first call, the session's phases, the agent health
// answer, the host stop answer and the reasons sessions end.

export const ATTACH_CONTRACT_VERSION = 3;
export const ATTACH_CONTRACT_WAYS: Readonly<Record<number, readonly string[]>> = Object.freeze({
  1: Object.freeze(['one-call']),
  2: Object.freeze(['one-call', 'parts']),
  3: Object.freeze(['one-call', 'parts']),
});
export const isAttachContractVersion = (value: unknown): value is 1 | 2 | 3 => value === 1 || value === 2 || value === 3;
export const attachContractWays = (version: unknown): readonly string[] =>
  isAttachContractVersion(version) ? ATTACH_CONTRACT_WAYS[version] : [];

export const ATTACH_PORT = 5000;
export const ATTACH_ROUTES = Object.freeze({
  AGENT_HEALTH: '/agent/health',
  HEALTH_CHECK: '/health-check',
  PREDICTIONS: '/predictions',
} as const);

export const SESSION_PHASE = Object.freeze([
  'booting', 'ready-to-attach', 'attaching', 'waiting-for-project', 'active', 'ending', 'ended',
] as const);
export type SessionPhase = (typeof SESSION_PHASE)[number];
export const LIVE_SESSION_PHASES = Object.freeze(['attaching', 'waiting-for-project', 'active', 'ending'] as const);

export const ATTACH_ANSWER = Object.freeze({
  SETUP_RUNNING_STATUS: 503,
  ALREADY_SERVED: { status: 410, detail: 'Session already served' },
  READY_TO_ATTACH_WAIT: { env: 'READY_TO_ATTACH_WAIT_SECONDS', defaultSeconds: 600, noLimit: 0 },
  STILL_OPENING: {
    status: 409,
    detail: 'The session is still opening',
    receiptReason: 'session-still-opening',
    chatErrorKind: 'session-opening',
  },
} as const);

export const PLATFORM_ROUTES = Object.freeze({
  PREFIX: '/platform/',
  GATED_INPUT: 'platform_routes_gated',
  GATED_STATUS: 404,
  HOST_STOP: '/platform/session/stop',
  CLOSED_FIELDS: ['detail', 'sessionPhase', 'sessionsServed'],
  DETAIL_NO_SESSION: 'No session',
  DETAIL_CLOSED: 'Platform routes closed',
} as const);

export const ATTACH_PARTS = Object.freeze({
  FOLLOW_INPUT: 'attach_parts_follow',
  PARTS: ['project', 'save'],
  ROUTES: { project: '/platform/session/project', save: '/platform/session/save' },
  DEADLINE_INPUTS: { project: 'project_part_deadline_seconds', save: 'save_part_deadline_seconds' },
  MISSED_END_REASONS: { project: 'project_part_missed', save: 'save_part_missed' },
  ANSWERS: { taken: 202, repeat: 200, conflict: 409, invalid: 422 },
  PROJECT_STATES: ['expected', 'downloading', 'in-place', 'missed'],
  SAVE_STATES: ['expected', 'held', 'missed', 'none'],
} as const);

export const HOST_STOP = Object.freeze({
  BUDGET_FIELD: 'budgetSeconds',
  SIGNALS: ['SIGINT', 'SIGTERM'],
  BUDGET_ENV: 'KP_HOST_STOP_BUDGET_SECONDS',
  DEFAULT_BUDGET_SECONDS: 25,
  ANSWER_MARGIN_SECONDS: 2,
  HELD_POINTER_WAIT_SECONDS: 5,
  INPUT_HOLD_WAIT_SECONDS: 1.5,
  INPUT_LANDING_SECONDS: 0.5,
  AFTER_SAVE_RESERVE_SECONDS: 4,
  LEAST_BUDGET_SECONDS: 11.5,
} as const);

// The longest a stop may take within a budget, or nothing when the budget
// leaves less than the least a stop needs.
export function largestHostStopBudgetSeconds(budget: unknown): number | undefined {
  if (typeof budget !== 'number' || !Number.isFinite(budget)) return undefined;
  const seconds = budget - HOST_STOP.ANSWER_MARGIN_SECONDS;
  return seconds >= HOST_STOP.LEAST_BUDGET_SECONDS ? seconds : undefined;
}

export const isNoSessionAnswer = (status: unknown, body: unknown): boolean =>
  status === 404 &&
  body !== null &&
  typeof body === 'object' &&
  !Array.isArray(body) &&
  (body as Record<string, unknown>).detail === PLATFORM_ROUTES.DETAIL_NO_SESSION;

// ---- Start inputs ----

export type AttachPart = 'session' | 'project' | 'save';
export type AttachInputType = 'string' | 'integer' | 'number' | 'boolean';

export interface AttachInput {
  name: string;
  type: AttachInputType;
  required: boolean;
  default: string | number | boolean;
  choices?: readonly string[];
  minimum?: number;
  part: AttachPart;
}

interface InputOptions {
  type?: AttachInputType;
  required?: boolean;
  default?: string | number | boolean;
  choices?: string[];
  minimum?: number;
}

const input = (part: AttachPart, name: string, o: InputOptions = {}): AttachInput => {
  const type = o.type ?? 'string';
  const fallback = type === 'boolean' ? false : type === 'string' ? '' : 0;
  return Object.freeze({
    name,
    type,
    required: o.required ?? false,
    default: o.default ?? fallback,
    ...(o.choices ? { choices: Object.freeze(o.choices) } : {}),
    ...(o.minimum !== undefined ? { minimum: o.minimum } : {}),
    part,
  });
};
const s = (name: string, o?: InputOptions) => input('session', name, o);
const int0 = { type: 'integer' as const, minimum: 0 };
const bool = { type: 'boolean' as const };

export const ATTACH_INPUTS: readonly AttachInput[] = Object.freeze([
  s('session_token', { required: true }),
  s('agent_provider', { required: true, choices: ['anthropic', 'openai-compatible'] }),
  s('agent_model', { required: true }),
  s('agent_api_key'),
  s('agent_base_url'),
  s('agent_upstream_provider'),
  s('agent_upstream_model'),
  s('session_tools'),
  s('inspect_media_base_url'),
  s('inspect_media_model'),
  s('inspect_media_api_key'),
  s('inspect_media_reasoning_effort'),
  s('inspect_media_max_output_tokens', { type: 'integer', default: 4096 }),
  s('semantic_review_generation', { default: 'forced-tool' }),
  s('semantic_review_provider'),
  s('semantic_review_model'),
  s('semantic_review_api_key'),
  s('agent_thinking_policy', { default: 'every-round' }),
  s('reply_suggestions', { default: 'off' }),
  s('candidate_id'),
  s('candidate_commit'),
  s('session_evidence_enabled', bool),
  s('turn_config', { required: true }),
  s('theme', { default: 'one-terminal', choices: ['one-terminal', 'one-newspaper', 'dark', 'light'] }),
  s('inactivity_timeout', { type: 'integer', default: 600 }),
  s('max_session_length', { type: 'integer', default: 3000 }),
  s('idle_clock_started_at_ms', int0),
  s('last_activity_at_ms', int0),
  s('limit_approaching_lead_seconds', { ...int0, default: 120 }),
  s('session_continues_past_limit', bool),
  s('platform_routes_gated', bool),
  s('host_origin'),
  s('host_actions'),
  s('host_kept_keys'),
  s('host_end_label'),
  s('host_title'),
  s('device_pixel_ratio', { type: 'number', default: 0 }),
  s('language'),
  s('attach_parts_follow'),
  s('project_part_deadline_seconds', int0),
  s('save_part_deadline_seconds', int0),
  input('project', 'project_download_url'),
  input('project', 'project_base_download_url'),
  input('project', 'restore_snapshot_id'),
  input('project', 'requested_project_document'),
  input('project', 'starting_files'),
  input('project', 'project_sha256'),
  input('project', 'project_size_bytes', int0),
  input('project', 'project_generation'),
  input('project', 'project_no_files', bool),
  input('save', 'project_upload_url'),
  input('save', 'session_upload_versions'),
]);

export const ATTACH_INPUT: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(ATTACH_INPUTS.map((i) => [i.name.toUpperCase(), i.name])),
);

export const LANGUAGES = Object.freeze(['en'] as const);
export const LANGUAGE_FALLBACK = 'en';
export const THEMES = Object.freeze(['light', 'dark'] as const);
export const THEME_SKINS = Object.freeze({ light: 'one-newspaper', dark: 'one-terminal' } as const);

// ---- Agent health ----

export type HealthFieldType =
  | 'boolean' | 'integer' | 'number' | 'string' | 'object' | 'sessionPhase' | 'sessionHost'
  | 'appResponsiveness' | 'appScale' | 'projectDownload' | 'appWindow';
export type HealthPresence =
  | 'always' | 'appSocketUp' | 'appSocketDownWithError' | 'appLogHasText' | 'startDesktopApp'
  | 'appStateKnown' | 'appSilent';

export interface HealthField {
  name: string;
  type: HealthFieldType;
  nullable: boolean;
  presence: HealthPresence;
  diagnostic: boolean;
}

const field = (name: string, type: HealthFieldType, nullable = false, presence: HealthPresence = 'always', diagnostic = false): HealthField =>
  Object.freeze({ name, type, nullable, presence, diagnostic });

export const ATTACH_HEALTH_FIELDS: readonly HealthField[] = Object.freeze([
  ...['app_socket', 'ready', 'active', 'streamReady', 'selkies_ready', 'takesStartingFiles', 'takesTopRow', 'readyToAttach'].map(
    (n) => field(n, 'boolean'),
  ),
  field('attachContractVersion', 'integer'),
  field('sessionsServed', 'integer'),
  field('readyToAttachWaitedSeconds', 'number'),
  field('sessionPhase', 'sessionPhase'),
  field('windowManager', 'object'),
  field('appState', 'object'),
  ...['probe', 'selkies_stream', 'selkies_stream_recovery', 'selkies_supervision', 'selkies_statistics'].map((n) =>
    field(n, 'object', false, 'always', true),
  ),
  field('endReason', 'string', true),
  ...['lastSavedAtMs', 'documentSavedAtMs', 'lastActivityAtMs'].map((n) => field(n, 'integer', true)),
  ...['sessionLimit', 'idleClock', 'attachParts', 'sessionCount', 'launchSettings'].map((n) => field(n, 'object', true)),
  field('projectDownload', 'projectDownload', true),
  field('host', 'sessionHost', true),
  field('appWindow', 'appWindow', true),
  field('appScale', 'appScale', true),
  field('app_runtime_ready', 'boolean', false, 'appSocketUp'),
  field('error', 'string', false, 'appSocketDownWithError'),
  field('app_log_tail', 'string', false, 'appLogHasText'),
  field('startDesktop', 'object', false, 'startDesktopApp'),
  field('appResponsive', 'appResponsiveness', false, 'appStateKnown'),
  field('silentSince', 'number', true, 'appSilent'),
]);
export const ATTACH_HEALTH_FIELD: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(ATTACH_HEALTH_FIELDS.map((f) => [f.name.toUpperCase(), f.name])),
);
export const PROJECT_DOWNLOAD_FIELDS = Object.freeze([
  'receivedBytes', 'declaredBytes', 'startedAtMs', 'receivedAtMs', 'archives', 'archivesBegun',
] as const);
export const HEALTH_ANSWER = Object.freeze({
  BOUND_SECONDS: 2,
  SOCKET_TIMEOUT_ENV: 'KP_AGENT_HEALTH_SOCKET_TIMEOUT',
  SOCKET_TIMEOUT_DEFAULT_SECONDS: 1,
  MARGIN_SECONDS: 1,
} as const);

// ---- Stop answer and completion ----

export const STOP_OUTCOME = Object.freeze(['saved', 'not-saved', 'budget-expired', 'no-session'] as const);
export const STOP_BUDGET_EXPIRED_ERROR = 'the save did not finish within the stop call\'s budget';
export interface StopAnswerField {
  name: string;
  type: 'outcome' | 'boolean' | 'object' | 'integer' | 'string' | 'string[]' | 'sessionPhase' | 'endReason';
  nullable: boolean;
}
const stop = (name: string, type: StopAnswerField['type'], nullable: boolean): StopAnswerField => Object.freeze({ name, type, nullable });
export const STOP_ANSWER_FIELDS: readonly StopAnswerField[] = Object.freeze([
  stop('outcome', 'outcome', false),
  stop('saved', 'boolean', false),
  stop('liveDocument', 'object', true),
  stop('savedAtMs', 'integer', true),
  stop('projectSha256', 'string', true),
  stop('documentSavedAtMs', 'integer', true),
  stop('sessionSaved', 'boolean', true),
  stop('sessionSaveProblem', 'string', true),
  stop('sessionSavedAtMs', 'integer', true),
  stop('lastActivityAtMs', 'integer', true),
  stop('idleClockStartedAtMs', 'integer', true),
  stop('completionSent', 'boolean', true),
  stop('completionSentAtMs', 'integer', true),
  stop('requestStopped', 'boolean', true),
  stop('durationMs', 'integer', false),
  stop('errors', 'string[]', false),
  stop('saveUnderWay', 'boolean', false),
  stop('uploadUnderWay', 'boolean', false),
  stop('sessionPhase', 'sessionPhase', false),
  stop('endReason', 'endReason', true),
]);

export const COMPLETION_METRICS = Object.freeze({
  SESSION_SAVED: 'session_saved',
  SESSION_SAVE_PROBLEM: 'session_save_problem',
  SESSION_SAVED_AT_MS: 'session_saved_at_ms',
  LAST_ACTIVITY_AT_MS: 'last_activity_at_ms',
  IDLE_CLOCK_STARTED_AT_MS: 'idle_clock_started_at_ms',
} as const);
export const SESSION_SAVE_PROBLEM = Object.freeze([
  'save-failed', 'changed-after-save', 'already-saved-by-completion', 'app-never-answered',
  'app-socket-unavailable', 'app-stopped-answering', 'no-active-outcome', 'no-app-id', 'no-save-method',
] as const);

export const END_REASON = Object.freeze([
  'idle_timeout', 'max_session_length', 'machine_stop', 'host_close', 'host_restart',
  'project_part_missed', 'save_part_missed', 'failed', 'never_attached',
] as const);
export const EXIT_END_REASON_PREFIX = 'exit_';
