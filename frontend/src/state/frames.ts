// The page's side of the conversation with the apps' workspace frames: which
// messages count as a session's, what they do, and what the page sends.
import { effect, signal } from '@preact/signals';
import {
  CONNECT_MESSAGE, HOST_MESSAGE, HOST_MESSAGE_SESSION_SOURCE, LAST_PICTURE_MAX_BYTES, LAST_PICTURE_MEDIA_TYPE,
  PAGE_LIFECYCLE_EVENT, PROMPT_ENDED_STATUS, PROMPT_REFUSED_REASON, acceptsHostMessageVersion,
} from '../contract/hostMessages';
import { EVENT, subscribe } from '../bridge/events';
import { Handle } from '../bridge/records/session';
import { launchState } from './launch/state';
import { onWorkspaceLaunchMessage, type WorkspaceLaunchMessage } from './launch/sequence';
import { takeQueuedPrompt } from './launch/prompts';
import { showError, showNotice } from './messages';
import { view } from './store';
import { capsuleDisplayName, findSession, runningSessions, setLost, stoppingSessions } from './sessions';
import { recordSessionEvent } from './trace';

export const RECOVERY_POLICY = Object.freeze({
  firstFrameEligibilityMs: 90_000,
  requestCooldownMs: 60_000,
  rotationCooldownMs: 300_000,
});
const RECOVERY_BOUNDS: Record<keyof typeof RECOVERY_POLICY, [number, number]> = {
  firstFrameEligibilityMs: [5_000, 300_000],
  requestCooldownMs: [5_000, 120_000],
  rotationCooldownMs: [15_000, 300_000],
};
export const CONNECT_SPACING_MS = 1_000;
export const PROMPT_REPEAT_MS = 3_000;
export const PROMPT_GIVE_UP_MS = 90_000;
export const LAST_PICTURE_WAIT_MS = 800;
export const OVERLAY_FADE_MS = 200;

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';

// ---- Which frame a message is from ----

export function frameOrigin(src: string): string {
  try {
    const origin = new URL(src).origin;
    return origin === 'null' ? '' : origin;
  } catch {
    return '';
  }
}

export const workspaceFrames = (root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLIFrameElement>('iframe.workspace-frame')];

export const frameOf = (sessionId: string, root: ParentNode = document) =>
  workspaceFrames(root).find((f) => f.dataset.sessionId === sessionId);

// The listed session a message comes from: its window is a workspace
// frame's, its origin is that frame's own, and the frame names a listed
// session. Anything else is nobody's.
export function messageSession(
  event: Pick<MessageEvent, 'source' | 'origin'>,
  frames: HTMLIFrameElement[],
  listed: ReadonlySet<string>,
): { sessionId: string; frame: HTMLIFrameElement } | undefined {
  if (!event.source) return undefined;
  const frame = frames.find((f) => f.contentWindow === event.source);
  if (!frame || !frame.classList.contains('workspace-frame')) return undefined;
  const origin = frameOrigin(frame.getAttribute('src') ?? '');
  const sessionId = frame.dataset.sessionId ?? '';
  if (!origin || event.origin !== origin || !listed.has(sessionId)) return undefined;
  return { sessionId, frame };
}

// ---- Connects ----

export class ConnectSpacing {
  private readonly last = new Map<string, number>();
  constructor(private readonly spacingMs = CONNECT_SPACING_MS) {}
  // Whether a connect may go now; when it may, counts it unless `counts`
  // is false.
  take(sessionId: string, now: number, counts = true): boolean {
    const before = this.last.get(sessionId);
    if (before !== undefined && now - before < this.spacingMs) return false;
    if (counts) this.last.set(sessionId, now);
    return true;
  }
  clear(): void {
    this.last.clear();
  }
}

const spacing = new ConnectSpacing();

// The early page: a session whose page opened before its launch finished.
export const earlyPage = signal<Handle | undefined>(undefined);

// The last picture shown behind a restart's launch screen.
export interface LastPictureOverlay {
  // The launch it belongs to; '' until the restart's launch has started.
  launchId: string;
  // The launch id that was current when the restart asked for the picture.
  before: string;
  url: string;
  leaving: boolean;
}
export const lastPictureOverlay = signal<LastPictureOverlay | undefined>(undefined);

export function connectFrame(sessionId: string, origin: string, frame: HTMLIFrameElement | undefined, now = performance.now()): boolean {
  const target = frame?.contentWindow;
  if (!target || !sessionId || !origin) return false;
  // Until the frame's page has said something, a connect may reach no
  // listener (the frame is still loading, as it is when an early page's
  // session is listed): it does not hold back the page's own request.
  if (!spacing.take(sessionId, now, heardFrom.has(sessionId))) return false;
  const message: Record<string, unknown> = {
    type: CONNECT_MESSAGE,
    source: 'tavrel',
    schemaVersion: 1,
    recoveryPolicy: { ...RECOVERY_POLICY },
  };
  const overlay = lastPictureOverlay.value;
  const launch = launchState.value;
  if (
    overlay && !overlay.leaving && overlay.launchId !== '' && overlay.launchId === launch.launchId &&
    (sessionId === launch.sessionId || sessionId === earlyPage.value?.sessionId)
  )
    message.readyAt = 'app-picture';
  try {
    target.postMessage(message, origin);
  } catch {
    return false; // the frame went elsewhere
  }
  const active = document.activeElement;
  const focusFree = !active || active === document.body || active === frame;
  if (focusFree && frame.classList.contains('current') && view.value === 'workspace') frame.focus();
  return true;
}

const handleOrigin = (h: Handle | undefined) => frameOrigin(h?.baseUrl || h?.workspaceUrl || '');

// A frame finished loading: the current launch's session, once the runtime
// no longer calls it starting, is asked to connect.
export function onFrameLoad(sessionId: string): void {
  const launch = launchState.value;
  const h = findSession(sessionId);
  if (!h || !launch.active || launch.sessionId !== sessionId || h.status === 'starting') return;
  onWorkspaceLaunchMessage(sessionId, { type: 'phase', phase: 'loading-workspace-ui', detail: 'Loading the app.', source: 'workspace-bridge' });
  connectFrame(sessionId, handleOrigin(h), frameOf(sessionId));
  watchSilence(h);
}

// A launching session's frame whose page has said nothing this long after
// its load is loaded once more. A browser drops a load under way when the
// computer's network changes (as it does when podman brings up a session's
// bridge) and leaves its own error page in the frame, which never speaks.
export const SILENT_FRAME_RELOAD_MS = 4_000;
const heardFrom = new Set<string>();
const reloadedFrames = new Set<string>();
const silenceTimers = new Map<string, ReturnType<typeof setTimeout>>();

function watchSilence(h: Handle): void {
  const { sessionId } = h;
  if (heardFrom.has(sessionId) || reloadedFrames.has(sessionId)) return;
  clearTimeout(silenceTimers.get(sessionId));
  silenceTimers.set(sessionId, setTimeout(() => {
    silenceTimers.delete(sessionId);
    const frame = frameOf(sessionId);
    const launch = launchState.value;
    const src = frame?.getAttribute('src');
    if (!frame || !src || heardFrom.has(sessionId) || !launch.active || launch.sessionId !== sessionId) return;
    reloadedFrames.add(sessionId);
    recordSessionEvent(h, 'shell', 'frame-reload', "The app's page said nothing after it loaded; it is loaded again.");
    frame.src = src;
  }, SILENT_FRAME_RELOAD_MS));
}

// ---- Launch messages ----

// The recovery policy a session page reports, kept only inside the bounds
// the page accepts.
export function acceptedRecovery(value: unknown): Record<string, string> {
  if (!isRecord(value)) return {};
  const out: Record<string, string> = {};
  const names = Object.keys(RECOVERY_BOUNDS) as (keyof typeof RECOVERY_BOUNDS)[];
  const key = (n: string) => `recovery${n[0].toUpperCase()}${n.slice(1)}`;
  for (const n of names) {
    const v = value[n];
    const [lo, hi] = RECOVERY_BOUNDS[n];
    if (typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi) out[key(n)] = String(v);
  }
  if (value.source === 'default' || value.source === 'host') out.recoveryPolicySource = value.source;
  for (const list of ['clampedFields', 'invalidFields'] as const) {
    const v = value[list];
    if (!Array.isArray(v)) continue;
    const kept = [...new Set(v.filter((x): x is string => isText(x) && (names as string[]).includes(x)))];
    if (kept.length > 0) out[`recoveryPolicy${list[0].toUpperCase()}${list.slice(1)}`] = kept.join(',');
  }
  return out;
}

const BRIDGE_STATE_FIELDS: Record<string, 'boolean' | 'number' | 'string'> = {
  hostBridgeConnectRequested: 'boolean',
  iframePresent: 'boolean',
  readyState: 'number',
  paused: 'boolean',
  ended: 'boolean',
  videoWidth: 'number',
  videoHeight: 'number',
  currentTime: 'number',
  loadingText: 'string',
};

function bridgeState(value: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!isRecord(value)) return out;
  for (const [k, t] of Object.entries(BRIDGE_STATE_FIELDS)) if (typeof value[k] === t) out[k] = value[k];
  return out;
}

function lifecycleState(diagnostics: unknown): Record<string, unknown> {
  const d = isRecord(diagnostics) ? diagnostics : {};
  const iframe = isRecord(d.iframe) ? d.iframe : {};
  const video = isRecord(d.video) ? d.video : {};
  return {
    ...bridgeState({
      iframePresent: iframe.present,
      readyState: video.readyState,
      paused: video.paused,
      ended: video.ended,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
      loadingText: d.loadingText,
    }),
    ...acceptedRecovery(d.recoveryPolicy),
  };
}

const LIFECYCLE_EVENTS: readonly string[] = Object.values(PAGE_LIFECYCLE_EVENT);

// A frame's message as launch progress, or nothing when it is none.
export function launchMessage(data: unknown): WorkspaceLaunchMessage | undefined {
  if (!isRecord(data)) return undefined;
  if (data.source === 'tavrel-workspace' && (data.type === 'phase' || data.type === 'ready' || data.type === 'error')) {
    const m: WorkspaceLaunchMessage & { elapsedMs?: number; playbackError?: string } = {
      type: data.type,
      source: 'workspace-bridge',
      state: bridgeState(data.state),
    };
    if (isText(data.phase)) m.phase = data.phase;
    if (isText(data.detail)) m.detail = data.detail;
    if (typeof data.elapsedMs === 'number') m.elapsedMs = data.elapsedMs;
    if (isText(data.playbackError)) m.playbackError = data.playbackError;
    return m;
  }
  if (data.source !== HOST_MESSAGE_SESSION_SOURCE || !isText(data.type) || !LIFECYCLE_EVENTS.includes(data.type)) return undefined;
  const own = isText(data.message) && data.message !== '' ? data.message : undefined;
  const state = lifecycleState(data.diagnostics);
  const base = { source: 'app-stream', state };
  switch (data.type) {
    case PAGE_LIFECYCLE_EVENT.STREAM_READY:
      return { ...base, type: 'ready', phase: 'ready', detail: own ?? 'Workspace is ready.' };
    case PAGE_LIFECYCLE_EVENT.STREAM_ERROR:
      return {
        ...base,
        type: 'error',
        phase: 'failed',
        detail: own ?? (isText(data.reason) && data.reason !== '' ? data.reason : 'Workspace stream did not render.'),
      };
    case PAGE_LIFECYCLE_EVENT.WORKSPACE_UI_LOADED:
      return { ...base, type: 'phase', phase: 'loading-workspace-ui', detail: own ?? 'Loading the app.' };
    case PAGE_LIFECYCLE_EVENT.CONNECT_REQUIRED:
      return { ...base, type: 'phase', phase: 'connecting-stream', detail: own ?? 'Preparing the display.' };
    default:
      return {
        ...base,
        type: 'phase',
        phase: 'connecting-stream',
        detail: own ?? (data.reason === 'host-postmessage' ? 'Preparing the display through Tavrel.' : 'Preparing the display.'),
      };
  }
}

export function takeLaunchMessage(sessionId: string, m: WorkspaceLaunchMessage): void {
  if (m.type === 'error' && stoppingSessions.has(sessionId)) return;
  const launch = launchState.value;
  if (!launch.active || launch.sessionId !== sessionId) {
    if (m.type === 'error') showError(m.detail || 'Workspace stream did not render.');
    return;
  }
  onWorkspaceLaunchMessage(sessionId, m);
}

// ---- Starting files ----

export function joinNames(paths: string[]): string {
  const names = paths.map((p) => p.split('/').filter(Boolean).pop() ?? p);
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export function startingFilesLine(files: unknown[], app: string): { kind: 'notice' | 'error'; text: string } | undefined {
  const of = (outcome: string) =>
    files.filter((f): f is { path: string } => isRecord(f) && f.outcome === outcome && isText(f.path)).map((f) => f.path);
  const kept = of('kept');
  const refused = of('refused');
  const parts: string[] = [];
  if (kept.length > 0) parts.push(`${app} opened without ${joinNames(kept)}, which ${kept.length === 1 ? 'stays' : 'stay'} in Files.`);
  if (refused.length > 0) parts.push(`${app} couldn't find ${joinNames(refused)} in the project.`);
  if (parts.length === 0) return undefined;
  return { kind: refused.length > 0 ? 'error' : 'notice', text: parts.join(' ') };
}

const shownReports = new Set<string>();

// ---- Save requests ----

export interface SaveRequest {
  path: string;
  name: string;
  kind: 'file' | 'project';
}

export function saveRequest(data: Record<string, unknown>): SaveRequest | undefined {
  if (!acceptsHostMessageVersion(data.schemaVersion) || !isText(data.path) || data.path.trim() === '') return undefined;
  return { path: data.path.trim(), name: isText(data.name) ? data.name : '', kind: data.kind === 'project' ? 'project' : 'file' };
}

// What the tabs do with a frame's restart and save requests; they set it.
export const frameRequests = {
  restart: (_sessionId: string): void => {},
  save: (_sessionId: string, _request: SaveRequest): void => {},
};

// ---- Prompt hand-off ----

interface PendingPrompt {
  sessionId: string;
  projectId: string;
  text: string;
  submissionId: string;
}

interface Handoff extends PendingPrompt {
  repeat?: ReturnType<typeof setInterval>;
  giveUp?: ReturnType<typeof setTimeout>;
  answered: boolean;
}

let handoff: Handoff | undefined;

function endHandoff(): void {
  if (!handoff) return;
  clearInterval(handoff.repeat);
  clearTimeout(handoff.giveUp);
  handoff = undefined;
}

function stopRepeating(h: Handoff): void {
  clearInterval(h.repeat);
  clearTimeout(h.giveUp);
  h.repeat = undefined;
  h.giveUp = undefined;
  h.answered = true;
}

let copyText: (text: string) => Promise<void> = async (text) => {
  if (!navigator.clipboard) throw new Error('no clipboard');
  await navigator.clipboard.writeText(text);
};
export function setCopyText(f: (text: string) => Promise<void>): void {
  copyText = f;
}

// What an ended prompt refreshes; the tabs set it.
export const afterPrompt = { reload: (_projectId: string): void => {} };

function sendPrompt(h: Handoff): void {
  const s = findSession(h.sessionId);
  const frame = frameOf(h.sessionId);
  const origin = handleOrigin(s);
  if (!frame?.contentWindow || !origin) return;
  try {
    frame.contentWindow.postMessage({ type: HOST_MESSAGE.PROMPT, schemaVersion: 1, text: h.text, submissionId: h.submissionId }, origin);
  } catch {
    // the frame went elsewhere; the next repeat tries again
  }
}

export function startHandoff(p: PendingPrompt): void {
  endHandoff();
  const h: Handoff = { ...p, answered: false };
  handoff = h;
  sendPrompt(h);
  h.repeat = setInterval(() => sendPrompt(h), PROMPT_REPEAT_MS);
  h.giveUp = setTimeout(() => {
    if (handoff !== h) return;
    endHandoff();
    copyText(h.text).then(
      () => showError("The app didn't take your prompt. Tavrel copied it: paste it into the app's Chat."),
      () => showError("The app didn't take your prompt. Type it in the app's Chat."),
    );
  }, PROMPT_GIVE_UP_MS);
}

function promptAnswer(sessionId: string, data: Record<string, unknown>): void {
  const h = handoff;
  if (!h || h.sessionId !== sessionId || data.submissionId !== h.submissionId) return;
  if (!acceptsHostMessageVersion(data.schemaVersion)) return;
  if (data.type === HOST_MESSAGE.PROMPT_STARTED) {
    if (h.answered) return;
    stopRepeating(h);
    showNotice("The app's AI is working on your prompt in its Chat.");
    return;
  }
  if (data.type === HOST_MESSAGE.PROMPT_ENDED) {
    if (!(PROMPT_ENDED_STATUS as readonly unknown[]).includes(data.status)) return;
    endHandoff();
    if (data.status === 'completed') showNotice("The app's AI finished your prompt. Its reply is in the app's Chat.");
    else if (data.status !== 'stopped') showError("Your prompt didn't finish. The app's Chat says why.");
    afterPrompt.reload(h.projectId);
    return;
  }
  if (h.answered || !(PROMPT_REFUSED_REASON as readonly unknown[]).includes(data.reason)) return;
  endHandoff();
  if (data.reason === 'conversation-started') showNotice("The app's Chat already had a conversation, so Tavrel didn't send your prompt.");
  else if (data.reason === 'session-unavailable') showError("The app couldn't take your prompt. Type it in the app's Chat.");
  else showError("Tavrel couldn't give your prompt to the app. Type it in the app's Chat.");
}

// ---- Last picture ----

// The outcomes of the ask, as the restart's launch records them.
export type LastPictureOutcome = 'shown' | 'no-picture' | 'timeout' | 'unreachable';

let pictureWait: { sessionId: string; frame: HTMLIFrameElement; origin: string; answer: (p: Blob | undefined) => void } | undefined;

export function usablePicture(value: unknown): value is Blob {
  return value instanceof Blob && value.type === LAST_PICTURE_MEDIA_TYPE && value.size >= 1 && value.size <= LAST_PICTURE_MAX_BYTES;
}

// Asks the session's frame for its last picture and waits at most 800 ms.
export function askLastPicture(sessionId: string, waitMs = LAST_PICTURE_WAIT_MS): Promise<{ outcome: LastPictureOutcome; picture?: Blob }> {
  const frame = frameOf(sessionId);
  const origin = handleOrigin(findSession(sessionId));
  if (!frame?.contentWindow || !origin) return Promise.resolve({ outcome: 'unreachable' });
  pictureWait?.answer(undefined);
  return new Promise((resolve) => {
    let settled = false;
    const timer = setTimeout(() => finish({ outcome: 'timeout' }), waitMs);
    const finish = (r: { outcome: LastPictureOutcome; picture?: Blob }) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (pictureWait?.frame === frame) pictureWait = undefined;
      resolve(r);
    };
    pictureWait = {
      sessionId,
      frame,
      origin,
      answer: (p) => finish(p ? { outcome: 'shown', picture: p } : { outcome: 'no-picture' }),
    };
    try {
      frame.contentWindow!.postMessage({ type: HOST_MESSAGE.LAST_PICTURE, schemaVersion: 1 }, origin);
    } catch {
      finish({ outcome: 'unreachable' });
    }
  });
}

// Shows the picture behind the launch that the restart starts next.
export function showLastPicture(picture: Blob): string {
  dropOverlay();
  const url = URL.createObjectURL(picture);
  lastPictureOverlay.value = { launchId: '', before: launchState.value.launchId, url, leaving: false };
  return url;
}

export function dropOverlay(): void {
  const o = lastPictureOverlay.value;
  if (!o) return;
  URL.revokeObjectURL(o.url);
  lastPictureOverlay.value = undefined;
}

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

// The overlay follows its launch: bound when the restart's launch starts,
// faded when it is ready, dropped when it fails or another launch starts.
export function followLaunch(): void {
  const o = lastPictureOverlay.value;
  if (!o) return;
  const launch = launchState.value;
  if (o.launchId === '') {
    if (launch.launchId === '' || launch.launchId === o.before) return;
    lastPictureOverlay.value = { ...o, launchId: launch.launchId };
    return;
  }
  if (launch.launchId !== o.launchId || launch.phase === 'failed' || (!launch.active && launch.phase === 'idle')) {
    dropOverlay();
    return;
  }
  if (launch.phase === 'ready' && !o.leaving) {
    if (reducedMotion()) {
      dropOverlay();
      return;
    }
    lastPictureOverlay.value = { ...o, leaving: true };
    setTimeout(() => {
      if (lastPictureOverlay.value?.url === o.url) dropOverlay();
    }, OVERLAY_FADE_MS);
  }
}

// ---- Messages in ----

export function onFrameMessage(event: MessageEvent): void {
  const listed = new Set(runningSessions.value.map((h) => h.sessionId));
  const from = messageSession(event, workspaceFrames(), listed);
  if (!from) return;
  const { sessionId } = from;
  heardFrom.add(sessionId);
  const data = event.data;
  if (!isRecord(data)) return;
  const progress = launchMessage(data);
  if (progress) {
    takeLaunchMessage(sessionId, progress);
    if (data.type === PAGE_LIFECYCLE_EVENT.CONNECT_REQUIRED) connectFrame(sessionId, event.origin, from.frame);
    return;
  }
  if (data.source !== HOST_MESSAGE_SESSION_SOURCE) return;
  switch (data.type) {
    case HOST_MESSAGE.APP_RESTART_REQUESTED:
      frameRequests.restart(sessionId);
      return;
    case HOST_MESSAGE.SESSION_SAVE_FILE: {
      const r = saveRequest(data);
      if (r) frameRequests.save(sessionId, r);
      return;
    }
    case HOST_MESSAGE.PROMPT_STARTED:
    case HOST_MESSAGE.PROMPT_ENDED:
    case HOST_MESSAGE.PROMPT_REFUSED:
      promptAnswer(sessionId, data);
      return;
    case HOST_MESSAGE.SESSION_CONNECTION_LOST:
    case HOST_MESSAGE.SESSION_CONNECTION_RESTORED:
      if (acceptsHostMessageVersion(data.schemaVersion)) setLost(sessionId, data.type === HOST_MESSAGE.SESSION_CONNECTION_LOST);
      return;
    case HOST_MESSAGE.STARTING_FILES_PLACED: {
      if (!acceptsHostMessageVersion(data.schemaVersion) || !isText(data.id) || data.id === '' || !Array.isArray(data.files)) return;
      if (shownReports.has(data.id)) return;
      shownReports.add(data.id);
      const h = findSession(sessionId);
      const line = startingFilesLine(data.files, capsuleDisplayName(h?.capsuleId ?? '') || h?.capsuleId || '');
      if (line?.kind === 'error') showError(line.text);
      else if (line) showNotice(line.text);
      return;
    }
    case HOST_MESSAGE.SESSION_LAST_PICTURE: {
      const w = pictureWait;
      if (!w || !acceptsHostMessageVersion(data.schemaVersion) || w.frame !== from.frame || event.origin !== w.origin) return;
      w.answer(usablePicture(data.picture) ? data.picture : undefined);
      return;
    }
  }
}

// ---- The early page ----

export function onSessionPageOpen(payload: unknown): void {
  if (!isRecord(payload) || !isText(payload.projectId) || !isText(payload.capsuleId) || !isRecord(payload.handle)) return;
  const h = new Handle(payload.handle);
  if (!h.sessionId || !h.workspaceUrl) return;
  const launch = launchState.value;
  if (!launch.active || launch.sessionId || launch.projectId !== payload.projectId || launch.capsuleId !== payload.capsuleId) return;
  recordSessionEvent({ sessionId: h.sessionId, projectId: payload.projectId, capsuleId: payload.capsuleId }, 'shell', 'page-open',
    "The app's page opened before the app was ready.");
  earlyPage.value = h;
}

// When the early page's session is listed it is connected; a hand-off whose
// session left the list is dropped; the pending prompt goes once its launch
// is ready.
function followSessions(): void {
  const listed = runningSessions.value;
  const early = earlyPage.value;
  if (early) {
    const h = listed.find((s) => s.sessionId === early.sessionId);
    if (h) {
      earlyPage.value = undefined;
      connectFrame(h.sessionId, handleOrigin(h), frameOf(h.sessionId));
    }
  }
  if (handoff && !listed.some((s) => s.sessionId === handoff!.sessionId)) endHandoff();
}

// The prompt the launch queued for its new session goes once the launch is
// ready.
function followPrompt(): void {
  const launch = launchState.value;
  if (launch.phase !== 'ready' || !launch.sessionId) return;
  const queued = takeQueuedPrompt(launch.sessionId);
  if (queued) startHandoff({ sessionId: launch.sessionId, projectId: launch.projectId, ...queued });
}

let listening = false;

export function listenToFrames(): () => void {
  if (listening) return () => {};
  listening = true;
  window.addEventListener('message', onFrameMessage);
  const offPage = subscribe(EVENT.SESSION_PAGE_OPEN, onSessionPageOpen);
  const offSessions = effect(() => {
    runningSessions.value;
    queueMicrotask(followSessions);
  });
  const offLaunch = effect(() => {
    launchState.value;
    lastPictureOverlay.value;
    queueMicrotask(() => {
      followLaunch();
      followPrompt();
    });
  });
  return () => {
    listening = false;
    window.removeEventListener('message', onFrameMessage);
    offPage();
    offSessions();
    offLaunch();
  };
}

// For tests: the page's memory of frames, prompts and pictures, cleared.
export function resetFrames(): void {
  endHandoff();
  shownReports.clear();
  pictureWait = undefined;
  earlyPage.value = undefined;
  dropOverlay();
  spacing.clear();
  for (const t of silenceTimers.values()) clearTimeout(t);
  silenceTimers.clear();
  heardFrom.clear();
  reloadedFrames.clear();
}
