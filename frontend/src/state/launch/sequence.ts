// The launch sequence: runtime setup, package check and download, session
// start, and the phases the launch and its workspace frame report, each
// written into the project's launch trace.
import { call } from '../../bridge/transport';
import { StartSessionRequest } from '../../bridge/records/service';
import { Handle } from '../../bridge/records/session';
import { CapsuleStatus } from '../../bridge/records/runner';
import { Project } from '../../bridge/records/project';
import type { Capsule } from '../../bridge/records/catalog';
import { plain } from '../../bridge/records/record';
import { askConfirm } from '../dialogs';
import { clearLines, showError, showNotice } from '../messages';
import { holdBusy, type BusyHold } from '../busy';
import { showTab } from '../navigation';
import { appState, currentTab, prefersDark, runtimeStatus, selectedCapsuleId, selectedProjectId } from '../store';
import { prerequisite, prerequisiteOf, type Prerequisite } from '../prerequisites';
import { RemoteError } from '../signin';
import { remoteSignIn } from '../remoteAccess';
import {
  addRunningSession, closeInProgress, listSessionFiles, refreshState, reloadProjectPages, removeRunningSession, runningSessions,
  showSession,
} from '../sessions';
import { FAILED, READY, isKnownPhase, phaseHeading, stageIndex } from './stages';
import {
  cancelled, idleLaunch, isCancelled, launchContext, launchPicture, launchRequirement, launchState, LAUNCH_LIMIT_MS,
  LAUNCH_TAB, rememberedOffer, stageTimer, stoppedDownloads, type LaunchContext, type LaunchState,
} from './state';
import { queuePromptFor } from './prompts';
import { clearEngineMeasure } from './measures';
import { pullWithMeasure, readCapsuleStatuses, statusFor } from './packages';

const KEEP_EVENTS = 6;

// ---- Launch ids and the trace ----

export function makeLaunchId(now = Date.now()): string {
  const uuid = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : '';
  const tail = uuid
    ? uuid.replace(/-/g, '').slice(0, 12)
    : Array.from({ length: 12 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `launch_${now.toString(36)}_${tail}`;
}

export const tracePath = (launchId: string) => `launches/${launchId}.jsonl`;

const DIAGNOSTIC_KEYS = [
  'hostBridgeConnectRequested', 'iframePresent', 'readyState', 'paused', 'ended', 'videoWidth', 'videoHeight', 'currentTime',
  'loadingText', 'recoveryFirstFrameEligibilityMs', 'recoveryRequestCooldownMs', 'recoveryRotationCooldownMs',
  'recoveryPolicySource', 'recoveryPolicyClampedFields', 'recoveryPolicyInvalidFields',
];

// The workspace state's diagnostics as texts, only the non-empty ones.
export function diagnosticsOf(state: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const key of DIAGNOSTIC_KEYS) {
    const v = state[key];
    if (v === undefined || v === null) continue;
    const t = Array.isArray(v) ? v.map(String).join(',') : String(v);
    if (t !== '') out[key] = t;
  }
  return out;
}

type EventKind = 'shell' | 'phase' | 'ready' | 'error' | 'cancelled';

// Writes one launch event to the project's trace. Recording never stops a
// launch: a failure is only logged.
export function record(kind: EventKind, phase: string, detail: string, source?: string, of?: LaunchContext): void {
  const s = of ? { ...idleLaunch(), launchId: of.launchId } : launchState.value;
  const ctx = of ?? launchContext.value;
  const session = runningSessions.value.find((h) => h.sessionId === (ctx?.sessionId || s.sessionId));
  const projectId = session?.projectId || ctx?.projectId || s.projectId || selectedProjectId.value;
  const launchId = ctx?.launchId || s.launchId || session?.sessionId || '';
  if (!projectId || !launchId) return;
  const started = ctx?.startedAt || s.startedAt;
  const event = {
    projectId,
    launchId,
    sessionId: session?.sessionId ?? (ctx?.sessionId || s.sessionId || ''),
    capsuleId: session?.capsuleId || ctx?.capsuleId || s.capsuleId || selectedCapsuleId.value,
    source: source || (kind === 'phase' || kind === 'ready' || kind === 'error' ? 'workspace-bridge' : 'tavrel-shell'),
    kind,
    phase,
    detail,
    elapsedMs: started ? Math.max(0, Date.now() - started) : 0,
    diagnostics: diagnosticsOf(s.state),
  };
  call('RecordLaunchEvent', event)
    .then((stored) => {
      const path = plain(stored).traceAreaPath;
      if (typeof path === 'string' && path && launchState.value.launchId === launchId) {
        launchState.value = { ...launchState.value, traceAreaPath: path };
      }
    })
    .catch((e) => console.warn('launch trace was not recorded', e));
}

// ---- Phase changes ----

const withEvent = (events: string[], text: string) =>
  !text.trim() || events[events.length - 1] === text ? events : [...events, text].slice(-KEEP_EVENTS);

const ended = (s: LaunchState) => s.phase === READY || s.phase === FAILED;

// Moves the launch to a phase: never back a stage, never after it ended.
function moveTo(launchId: string, phase: string, detail: string): void {
  const s = launchState.value;
  if (s.launchId !== launchId || ended(s)) return;
  const from = stageIndex(s.phase);
  const to = stageIndex(phase);
  if (from >= 0 && to < from) {
    launchState.value = { ...s, events: withEvent(s.events, detail) };
    return;
  }
  stageTimer.phase(phase, Date.now());
  launchState.value = { ...s, phase, detail, active: phase !== READY, error: '', events: withEvent(s.events, detail) };
}

// A phase the launch itself sets, recorded to the trace.
function setPhase(launchId: string, phase: string, detail: string): void {
  if (launchState.value.launchId !== launchId) return;
  record('shell', phase, detail);
  moveTo(launchId, phase, detail);
}

function failLaunch(launchId: string, text: string, { hostRequirement }: { hostRequirement?: Prerequisite } = {}): void {
  const s = launchState.value;
  if (s.launchId !== launchId) return;
  record('error', 'start-session-failed', text);
  if (!hostRequirement) showError(text);
  launchRequirement.value = hostRequirement;
  if (hostRequirement) prerequisite.value = hostRequirement;
  stageTimer.stop();
  launchState.value = {
    ...s, active: false, phase: FAILED, stoppedAt: s.phase === FAILED ? s.stoppedAt : s.phase, detail: text, error: text,
    events: withEvent(s.events, text),
  };
}

// ---- Messages from the launch's workspace frame ----

// A launch-related message from a session's workspace frame ("phase",
// "ready" or "error"), with its source ("app-stream" or "workspace-bridge")
// and the workspace's last diagnostic state.
export interface WorkspaceLaunchMessage {
  type: 'phase' | 'ready' | 'error';
  phase?: string;
  detail?: string;
  source?: string;
  state?: Record<string, unknown>;
}

export function onWorkspaceLaunchMessage(sessionId: string, message: WorkspaceLaunchMessage): void {
  const s = launchState.value;
  if (!sessionId || s.sessionId !== sessionId || !s.launchId) return;
  if (message.state) launchState.value = { ...s, state: message.state };
  const launchId = s.launchId;
  const source = message.source === 'app-stream' || message.source === 'workspace-bridge' ? message.source : 'workspace-bridge';
  if (message.type === 'phase') {
    const phase = message.phase && isKnownPhase(message.phase) && message.phase !== READY ? message.phase : 'loading-workspace-ui';
    const detail = message.detail || phaseHeading(phase);
    record('phase', phase, detail, source);
    moveTo(launchId, phase, detail);
  } else if (message.type === 'ready') {
    const detail = message.detail || 'Workspace is ready.';
    record('ready', READY, detail, source);
    if (ended(launchState.value)) return;
    stageTimer.phase(READY, Date.now());
    const now = launchState.value;
    launchState.value = { ...now, active: false, phase: READY, detail, error: '', events: withEvent(now.events, detail) };
    launchHold?.release();
  } else if (message.type === 'error') {
    const detail = message.detail || 'Workspace stream did not render.';
    record('error', message.phase || FAILED, detail, source);
    if (ended(launchState.value)) return;
    showError(detail);
    stageTimer.stop();
    const now = launchState.value;
    launchState.value = { ...now, active: false, phase: FAILED, stoppedAt: now.phase, detail, error: detail, events: withEvent(now.events, detail) };
  }
}

// ---- The time limit ----

let limitTimer: ReturnType<typeof setTimeout> | undefined;
let limitKey = '';
launchState.subscribe((s) => {
  const key = s.active && s.sessionId ? `${s.launchId}|${s.sessionId}` : '';
  if (key === limitKey) return;
  limitKey = key;
  if (limitTimer !== undefined) clearTimeout(limitTimer);
  limitTimer = undefined;
  if (!key) return;
  const launchId = s.launchId;
  limitTimer = setTimeout(() => {
    limitTimer = undefined;
    const now = launchState.value;
    if (now.launchId !== launchId || !now.active) return;
    const text = 'Workspace stream did not render before timeout.';
    record('error', 'workspace-timeout', text);
    showError(text);
    stageTimer.stop();
    launchState.value = { ...now, active: false, phase: FAILED, stoppedAt: now.phase, detail: text, error: text, events: withEvent(now.events, text) };
  }, LAUNCH_LIMIT_MS);
});

// ---- The sequence ----

export interface LaunchOptions {
  reopen?: boolean;
  requestedDocument?: string;
  startingFiles?: string[];
  lastPicture?: { outcome: string; picture?: string };
  packagePolicy?: string;
}

const PROVIDERS = ['managed', 'auto', 'host-podman', 'docker-dev', 'test'];

// The runner the page asks for: the provider setting when it is "managed"
// or one the runtime statuses name, else "managed".
export function launchProvider(setting: string, statuses: { provider: string }[]): string {
  const p = setting.trim() || 'managed';
  if (!PROVIDERS.includes(p)) return 'managed';
  return p === 'managed' || statuses.some((r) => r.provider === p) ? p : 'managed';
}

const LAST_PICTURE_TEXTS: Record<string, string> = {
  shown: "Restart: the app's last picture shows behind the launch screen.",
  'no-picture': 'Restart: the page had no picture of the app to show.',
  timeout: "Restart: the page didn't answer the ask for its last picture within 800 ms.",
  unreachable: "Restart: Tavrel couldn't reach the app's page to ask for its last picture.",
};

const MAC_KEPT_KEYS =
  'Brannoc Tavrel keeps \u2318W, \u2318T, \u23181 to \u23189, \u2318H, \u2318Q, \u2318, and Control-Tab for its own tabs and window.';

// The start request for a project's app, the same for the Open button and
// the start ahead so that the service can match them.
export function startRequest(
  projectId: string,
  capsuleId: string,
  provider: string,
  extra: { packagePolicy?: string; restoreSnapshotId?: string; requestedDocument?: string; startingFiles?: string[] } = {},
): StartSessionRequest {
  const settings = appState.value?.settings;
  const setting = (v: unknown) => (typeof v === 'string' ? v : '');
  const appearanceSetting = settings?.appearance ?? '';
  const appearance = ['brannoc-light', 'brannoc-dark', 'system'].includes(appearanceSetting) ? appearanceSetting : 'brannoc-dark';
  const mac = typeof navigator !== 'undefined' && /Mac/i.test(navigator.userAgent);
  const request: Record<string, unknown> = {
    projectId,
    capsuleId,
    provider,
    model: {
      provider: settings?.agentProvider || 'openai-compatible',
      model: settings?.agentModel || 'tavrel-default',
      apiKey: '',
      baseUrl: settings?.agentBaseUrl || '',
      keyFile: setting(settings?.agentKeyFile),
      turnConfig: '',
    },
    packagePolicy: extra.packagePolicy || 'installed',
    restoreSnapshotId: extra.restoreSnapshotId || '',
    appearance: appearance === 'system' ? (prefersDark.value ? 'brannoc-dark' : 'brannoc-light') : appearance,
    requestedDocument: extra.requestedDocument || '',
    hostOrigin: typeof location !== 'undefined' ? location.origin : '',
    hostKeptKeys: mac ? MAC_KEPT_KEYS : '',
    devicePixelRatio: typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1,
  };
  if (extra.startingFiles && extra.startingFiles.length > 0) request.startingFiles = [...extra.startingFiles];
  return new StartSessionRequest(request);
}

const capsuleOf = (id: string): Capsule | undefined => appState.value?.catalog.capsules.find((c) => c.id === id);

class Stopped extends Error {}

const diagnostic = (s: CapsuleStatus | undefined, key: string) => {
  const d = plain(s?.diagnostics);
  return typeof d[key] === 'string' ? (d[key] as string) : '';
};


export function showLaunchScreen(): void {
  showTab(LAUNCH_TAB);
}

const openSessionOf = (projectId: string): Handle | undefined =>
  runningSessions.value.find((h) => h.projectId === projectId) ??
  appState.value?.activeSessions.find((h) => h.projectId === projectId);

// Opens the app of a project (or of the chosen app when no project is
// given), from a restore point when one is named.
export async function launch(restoreId = '', restoreLabel = '', projectId?: string, options: LaunchOptions = {}): Promise<void> {
  let given = projectId ? appState.value?.projects.find((p) => p.id === projectId) : undefined;
  if (projectId && !given) {
    // A project made a moment ago may not be in the state read yet; read it
    // once more rather than open some other project.
    await refreshState();
    given = appState.value?.projects.find((p) => p.id === projectId);
    if (!given) {
      showError('Tavrel could not find this project.');
      return;
    }
  }
  if (given?.capsuleId && !capsuleOf(given.capsuleId)) {
    showError('Tavrel does not know this workspace.');
    return;
  }
  if (!selectedCapsuleId.value && !given?.capsuleId) {
    showError('Choose a tavrel first.');
    return;
  }
  launchHold = holdBusy('starting');
  const mine = ++launches;
  clearLines();
  try {
    await runLaunch(restoreId, restoreLabel, given, options, () => mine === launches);
  } catch (e) {
    if (!(e instanceof Stopped)) throw e;
  } finally {
    // A launch that shows its app stays "starting" until the app is ready
    // (or the launch fails or is cancelled); the launch state's end lets go.
    if (mine === launches && !launchState.value.active) launchHold?.release();
  }
}

// The busy state the latest launch holds from its start until its app is
// ready, and the count of launches begun.
let launchHold: BusyHold | undefined;
let launches = 0;
launchState.subscribe((s) => {
  if (!s.active) launchHold?.release();
});

async function projectForLaunch(given: Project | undefined): Promise<Project | undefined> {
  if (given) return given;
  const selected = appState.value?.projects.find((p) => p.id === selectedProjectId.value);
  if (selected) return selected;
  const app = capsuleOf(selectedCapsuleId.value);
  if (!app) return undefined;
  const request = {
    name: `${app.name} project`,
    origin: 'blank',
    capsuleId: app.id,
    sourceFile: '',
    creationIntent: app.createModes[0] || 'blank',
    templateId: '',
  };
  const made = new Project(await call('CreateProject', request));
  if (!made.id) return undefined;
  selectedProjectId.value = made.id;
  await refreshState();
  return made;
}

// `latest` tells whether this is still the page's newest launch: one that
// a newer launch overtook before it began gives way to it.
async function runLaunch(
  restoreId: string, restoreLabel: string, given: Project | undefined, options: LaunchOptions, latest: () => boolean,
): Promise<void> {
  let project: Project | undefined;
  try {
    project = await projectForLaunch(given);
  } catch (e) {
    showError(e);
    return;
  }
  if (!latest()) return;
  if (!project) {
    showError('Tavrel could not create a project.');
    return;
  }

  let open = openSessionOf(project.id);
  const saving = open ? closeInProgress(open.sessionId) : undefined;
  if (open && saving) {
    // The app is closing with saving: it opens again once that is done,
    // with what it saved; a close that failed leaves it open and ends here.
    showNotice(`${project.name || 'This project'} opens once it has saved and closed.`);
    const closingId = open.sessionId;
    await saving;
    if (!latest() || runningSessions.value.some((h) => h.sessionId === closingId)) return;
    open = undefined;
  }
  if (open) {
    const name = project.name || 'This project';
    if (!restoreId && !options.reopen) {
      showSession(open.sessionId);
      showTab(open.sessionId);
      return;
    }
    if (!options.reopen) {
      const yes = await askConfirm(
        `Close ${name} first?`,
        'It is open. Tavrel closes it, then opens it from this state. Work not saved in the app may be lost.',
        'Close and open',
        true,
      );
      if (!yes || !latest()) return;
    }
    try {
      await call('StopSessionToReopen', open.sessionId);
    } catch (e) {
      showError(e);
      return;
    }
    removeRunningSession(open.sessionId);
    if (!latest()) return;
    launchHold = holdBusy('starting');
  }

  const capsuleId = project.capsuleId || selectedCapsuleId.value || 'document-tavrel';
  const app = capsuleOf(capsuleId)?.name || capsuleId;
  const provider = launchProvider(appState.value?.settings.provider ?? '', runtimeStatus.value);

  const startedAt = Date.now();
  const launchId = makeLaunchId(startedAt);
  const ctx: LaunchContext = {
    projectId: project.id,
    restoreSnapshotId: restoreId,
    restoreLabel,
    requestedDocument: options.requestedDocument ?? '',
    startingFiles: [...(options.startingFiles ?? [])],
    packagePolicy: options.packagePolicy || 'installed',
    launchId,
    capsuleId,
    appName: app,
    traceAreaPath: tracePath(launchId),
    startedAt,
    sessionId: '',
    startedAhead: false,
  };
  // One launch at a time: a launch still under way is replaced, and what its
  // calls answer from now on is ignored (a session it gets is stopped).
  const previous = launchState.value;
  if (previous.active && previous.launchId) cancelled.add(previous.launchId);
  launchContext.value = ctx;
  launchRequirement.value = undefined;
  launchPicture.value = '';
  stageTimer.begin(capsuleId);
  const first = `Preparing ${app}.`;
  launchState.value = {
    ...idleLaunch(), active: true, phase: 'preparing-runtime', detail: first, launchId, projectId: project.id, capsuleId,
    traceAreaPath: ctx.traceAreaPath, startedAt, events: [first],
  };
  stageTimer.phase('preparing-runtime', startedAt);
  record('shell', 'preparing-runtime', first);
  if (options.lastPicture) {
    record('shell', 'last-picture', LAST_PICTURE_TEXTS[options.lastPicture.outcome] ?? LAST_PICTURE_TEXTS['no-picture']);
    launchPicture.value = options.lastPicture.picture ?? '';
  }
  const yesNo = (b: boolean) => (b ? 'yes' : 'no');
  record(
    'shell',
    'window',
    `Window ${location.origin}; secure context ${yesNo(window.isSecureContext)}; Web Crypto ${yesNo(!!globalThis.crypto?.subtle)}.`,
  );
  showLaunchScreen();

  // After every awaited call a cancelled launch stops without effect.
  const check = () => {
    if (isCancelled(launchId)) throw new Stopped();
  };

  try {
    await aiStep(launchId, app);
    check();
    await packageStep(launchId, ctx, app, provider, project);
    check();
    if (restoreLabel) setPhase(launchId, 'starting-workspace', `Restoring ${restoreLabel}.`);
    setPhase(launchId, 'starting-workspace', `Starting ${app}.`);
    const handle = new Handle(
      await call(
        'StartSession',
        startRequest(project.id, capsuleId, provider, {
          packagePolicy: ctx.packagePolicy,
          restoreSnapshotId: restoreId,
          requestedDocument: ctx.requestedDocument,
          startingFiles: ctx.startingFiles,
        }),
      ),
    );
    const startedAhead = Date.parse(handle.startedAt) < startedAt;
    const started = { ...ctx, sessionId: handle.sessionId, startedAhead };
    if (isCancelled(launchId)) {
      // A later launch may own the page's launch state by now.
      record('cancelled', 'cancelled-after-start', 'Launch was cancelled after the runtime returned a session.', undefined, started);
      await call('StopSession', handle.sessionId).catch((e) => console.warn('Tavrel could not stop the cancelled launch\'s app', e));
      return;
    }
    launchContext.value = started;
    if (startedAhead) stageTimer.markStartedAhead();
    queuePromptFor(project, handle.sessionId, restoreId);
    launchState.value = { ...launchState.value, sessionId: handle.sessionId };
    setPhase(launchId, 'opening-workspace', 'The runtime is ready. Opening the app.');
    addRunningSession(handle);
    // Work of an earlier session that the start brought back or kept aside.
    if (handle.notices.length > 0) showNotice(handle.notices.join(' '));
    if (currentTab.value === LAUNCH_TAB) {
      showSession(handle.sessionId);
      showTab(handle.sessionId);
    }
    await refreshState();
    check();
    // What the open app changes: its files, the project's pages and the
    // package's status, read beside the app's loading, which does not wait
    // for them.
    const warn = (what: string) => (e: unknown) => console.warn(`Tavrel could not read ${what} again`, e);
    void listSessionFiles(handle.sessionId).catch(warn("the app's files"));
    void reloadProjectPages(project.id).catch(warn("the project's pages"));
    void readCapsuleStatuses(capsuleId, provider).catch(warn("the app's status"));
    setPhase(launchId, 'loading-workspace-ui', 'Loading the app.');
  } catch (e) {
    if (e instanceof Stopped) return;
    if (isCancelled(launchId)) return;
    const failure = e instanceof LaunchFailure ? e : new LaunchFailure(e instanceof Error ? e.message : String(e));
    failLaunch(launchId, failure.message, { hostRequirement: failure.hostRequirement });
  }
}

class LaunchFailure extends Error {
  constructor(
    message: string,
    readonly hostRequirement?: Prerequisite,
  ) {
    super(message);
  }
}

async function aiStep(launchId: string, app: string): Promise<void> {
  if (!remoteSignIn.key()) return;
  setPhase(launchId, 'connecting-ai', 'Setting up Tavrel AI.');
  const offline = typeof navigator !== 'undefined' && navigator.onLine === false;
  try {
    if (offline) throw new RemoteError('offline', 'network');
    await remoteSignIn.signIn();
    if (isCancelled(launchId)) return;
    await call('CheckAgentConnection').catch((e) => console.warn('Tavrel could not check the AI connection', e));
  } catch (e) {
    if (!(e instanceof RemoteError) || (e.kind !== 'network' && e.kind !== 'server')) {
      throw new LaunchFailure(e instanceof Error ? e.message : String(e));
    }
    await call('PrepareOfflineTavrelAI').catch((err) => console.warn('Tavrel AI stays off in this app until it reopens online', err));
    showNotice(
      "Tavrel can't reach Brannoc right now, so Tavrel AI is off. Your app opens as usual, and Tavrel AI comes back once Tavrel reaches Brannoc again.",
    );
  }
  void app;
}

async function packageStep(launchId: string, ctx: LaunchContext, app: string, provider: string, project: Project): Promise<void> {
  const capsuleId = ctx.capsuleId;
  clearEngineMeasure();
  setPhase(launchId, 'preparing-runtime', `Starting the engine for ${app}.`);
  const setup = plain(await call('SetupRuntime', capsuleId, provider));
  if (isCancelled(launchId)) throw new Stopped();
  const requirement = prerequisiteOf(setup);
  if (setup.success !== true) {
    const text = (typeof setup.userMessage === 'string' && setup.userMessage) || (typeof setup.message === 'string' && setup.message) || `Tavrel could not prepare ${app}.`;
    throw new LaunchFailure(text, requirement);
  }
  if (typeof setup.advice === 'string' && setup.advice) showNotice(setup.advice);

  if (ctx.packagePolicy === 'remembered' && rememberedOffer.value?.projectId === project.id) {
    setPhase(launchId, 'checking-package', `Checking the version of ${app} this project last used.`);
    return;
  }
  setPhase(launchId, 'checking-package', `Checking ${app}.`);
  const status = statusFor(await readCapsuleStatuses(capsuleId, provider), capsuleId, provider);
  if (isCancelled(launchId)) throw new Stopped();
  if (status?.available) return;
  if (status?.state === 'unavailable') throw new LaunchFailure(status.userMessage || status.message || `Tavrel could not prepare ${app}.`);
  if (diagnostic(status, 'updateAvailable') === 'true') return;

  setPhase(launchId, 'downloading-workspace', `Downloading ${app}.`);
  const pulled = await pullWithMeasure(capsuleId, provider);
  const shownApp = launchContext.value?.capsuleId;
  if (pulled.success !== true) {
    if (isCancelled(launchId)) {
      if (shownApp !== capsuleId && !stoppedDownloads.has(capsuleId)) showNotice(`${app} did not finish downloading. It downloads when you next open it.`);
      throw new Stopped();
    }
    const reason = typeof pulled.reason === 'string' ? pulled.reason : '';
    record('error', 'download-failed', reason || 'The download failed.');
    throw new LaunchFailure((typeof pulled.userMessage === 'string' && pulled.userMessage) || (typeof pulled.message === 'string' && pulled.message) || `Tavrel could not download ${app}.`);
  }
  await readCapsuleStatuses(capsuleId, provider).catch((e) => console.warn('Tavrel could not refresh the app status', e));
  if (isCancelled(launchId)) {
    if (shownApp !== capsuleId) showNotice(`${app} is downloaded.`);
    throw new Stopped();
  }
}
