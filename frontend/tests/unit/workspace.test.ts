import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';

vi.mock('../../src/state/launch/sequence', async (original) => {
  const real = await original<typeof import('../../src/state/launch/sequence')>();
  return { ...real, launch: vi.fn(async () => {}), onWorkspaceLaunchMessage: vi.fn() };
});
vi.mock('../../src/state/launch/cancel', async (original) => {
  const real = await original<typeof import('../../src/state/launch/cancel')>();
  return { ...real, cancelLaunch: vi.fn() };
});

import { setHost, type CallAnswer } from '../../src/bridge/transport';
import { Handle, SessionHealth } from '../../src/bridge/records/session';
import { AppState } from '../../src/bridge/records/service';
import { idleLaunch, launchState } from '../../src/state/launch/state';
import { launch, onWorkspaceLaunchMessage } from '../../src/state/launch/sequence';
import { queuedPrompts } from '../../src/state/launch/prompts';
import { appState, errorLine, noticeLine, view } from '../../src/state/store';
import { confirmRequest, nameTakenRequest } from '../../src/state/dialogs';
import { clearLines } from '../../src/state/messages';
import {
  closeWithSaving, reopenOffer, runningSessions, savingSessions, sessionHealth, shownSessionId, stopSessionFromPage,
  stoppingSessions, tabBeforeSaving,
} from '../../src/state/sessions';
import {
  ConnectSpacing, acceptedRecovery, askLastPicture, connectFrame, launchMessage, messageSession, onFrameLoad, onFrameMessage,
  SILENT_FRAME_RELOAD_MS,
  earlyPage, lastPictureOverlay, listenToFrames, showLastPicture, onSessionPageOpen, resetFrames, startHandoff, startingFilesLine, takeLaunchMessage, usablePicture, setCopyText,
} from '../../src/state/frames';
import { appOffer, closeTab, onFilesDropped, onSessionHealth, queueSave, restartedProjects } from '../../src/state/tabs';
import { launchProgress } from '../../src/shell/openTabs';

// ---- A scripted Tavrel: each operation answers from a table, every call kept ----

type Answer = unknown | ((args: unknown[]) => unknown | Promise<unknown>);
let answers: Record<string, Answer> = {};
let calls: { op: string; args: unknown[] }[] = [];

function useHost() {
  setHost({
    kind: 'bridge',
    async call(op, args): Promise<CallAnswer> {
      calls.push({ op, args });
      const a = answers[op];
      try {
        const result = typeof a === 'function' ? await (a as (x: unknown[]) => unknown)(args) : a;
        return { ok: true, result: result ?? null };
      } catch (e) {
        return { ok: false, error: (e as Error).message };
      }
    },
  });
}
const callsOf = (op: string) => calls.filter((c) => c.op === op);
const settle = () => new Promise((r) => setTimeout(r, 0));

const handle = (id: string, extra: Record<string, unknown> = {}) =>
  new Handle({
    sessionId: id,
    projectId: `p-${id}`,
    capsuleId: 'krita',
    status: 'running',
    baseUrl: 'http://127.0.0.1:4100/',
    workspaceUrl: 'http://127.0.0.1:4100/workspace',
    ...extra,
  });

beforeEach(() => {
  answers = { GetAppState: {}, RecordLaunchEvent: {}, ListFiles: [] };
  calls = [];
  useHost();
  appState.value = new AppState({
    projects: [{ id: 'p-s1', name: 'Poster', capsuleId: 'krita' }, { id: 'p-s2', name: 'Song', capsuleId: 'krita' }],
    catalog: { capsules: [{ id: 'krita', displayName: 'Krita' }] },
  });
  answers.GetAppState = () => ({ projects: appState.value!.projects, catalog: { capsules: [{ id: 'krita', displayName: 'Krita' }] } });
  runningSessions.value = [];
  shownSessionId.value = '';
  sessionHealth.value = new Map();
  reopenOffer.value = undefined;
  restartedProjects.value = new Set();
  launchState.value = idleLaunch();
  view.value = 'workspace';
  clearLines();
  vi.mocked(launch).mockClear();
  vi.mocked(onWorkspaceLaunchMessage).mockClear();
});

afterEach(() => {
  resetFrames();
  confirmRequest.value = undefined;
  nameTakenRequest.value = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// A stand-in for an app's frame: its window records what the page posts.
function fakeFrame(sessionId: string, src = 'http://127.0.0.1:4100/workspace', classes = 'workspace-frame current') {
  const posted: { message: Record<string, unknown>; origin: string }[] = [];
  const win = { postMessage: (message: Record<string, unknown>, origin: string) => posted.push({ message, origin }) };
  const frame = document.createElement('iframe');
  frame.className = classes;
  frame.dataset.sessionId = sessionId;
  // The address is read, never loaded.
  frame.setAttribute('srcdoc', '<p></p>');
  const own = frame.getAttribute.bind(frame);
  frame.getAttribute = (name: string) => (name === 'src' ? src : own(name));
  Object.defineProperty(frame, 'contentWindow', { value: win });
  frame.focus = () => {};
  return { frame, win, posted };
}

describe('which frame a message is from', () => {
  it('counts only a listed session\'s frame, from that frame\'s own origin', () => {
    const a = fakeFrame('s1');
    const other = fakeFrame('s9');
    const plain = fakeFrame('s2', 'http://127.0.0.1:4100/x', 'some-frame');
    const listed = new Set(['s1', 's2']);
    const frames = [a.frame, other.frame, plain.frame];
    const cases: [string, { source: unknown; origin: string }, string | undefined][] = [
      ['its frame and origin', { source: a.win, origin: 'http://127.0.0.1:4100' }, 's1'],
      ['its frame after it went to another host', { source: a.win, origin: 'http://localhost:4100' }, undefined],
      ['its frame from another port', { source: a.win, origin: 'http://127.0.0.1:4101' }, undefined],
      ['an unlisted session\'s frame', { source: other.win, origin: 'http://127.0.0.1:4100' }, undefined],
      ['a frame that is no workspace frame', { source: plain.win, origin: 'http://127.0.0.1:4100' }, undefined],
      ['a window that is no frame of ours', { source: {}, origin: 'http://127.0.0.1:4100' }, undefined],
    ];
    for (const [name, event, expected] of cases)
      expect(messageSession(event as unknown as MessageEvent, frames, listed)?.sessionId, name).toBe(expected);
  });

  it('ignores a right-shaped message from a wrong origin, and takes it from the right one', () => {
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', sessionId: 's1', projectId: 'p-s1' };
    const ready = { source: 'app-stream', type: 'stream_ready' };
    onFrameMessage(new MessageEvent('message', { data: ready, origin: 'http://evil.test', source: f.win as unknown as Window }));
    expect(onWorkspaceLaunchMessage).not.toHaveBeenCalled();
    onFrameMessage(new MessageEvent('message', { data: ready, origin: 'http://127.0.0.1:4100', source: f.win as unknown as Window }));
    expect(onWorkspaceLaunchMessage).toHaveBeenCalledWith('s1', expect.objectContaining({ type: 'ready', phase: 'ready', detail: 'Workspace is ready.' }));
    f.frame.remove();
  });
});

describe('connects', () => {
  it('space connects of one session a second apart, others independent', () => {
    const s = new ConnectSpacing();
    expect([s.take('a', 0), s.take('a', 999), s.take('b', 999), s.take('a', 1000), s.take('a', 1500)]).toEqual([true, false, true, true, false]);
  });

  it('two connect requests within a second send one connect with the recovery policy to the frame\'s origin', () => {
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    const required = { source: 'app-stream', type: 'connect_required' };
    const event = () => new MessageEvent('message', { data: required, origin: 'http://127.0.0.1:4100', source: f.win as unknown as Window });
    onFrameMessage(event());
    onFrameMessage(event());
    expect(f.posted).toEqual([
      {
        message: {
          type: 'app_stream_connect',
          source: 'tavrel',
          schemaVersion: 1,
          recoveryPolicy: { firstFrameEligibilityMs: 90000, requestCooldownMs: 60000, rotationCooldownMs: 300000 },
        },
        origin: 'http://127.0.0.1:4100',
      },
    ]);
    expect(connectFrame('s1', 'http://127.0.0.1:4100', f.frame, performance.now() + 1000)).toBe(true);
    f.frame.remove();
  });
});

describe('a frame that stays silent after its load', () => {
  function loadingFrame(sessionId: string) {
    const f = fakeFrame(sessionId);
    const loads: string[] = [];
    Object.defineProperty(f.frame, 'src', { set: (v: string) => loads.push(v), get: () => 'http://127.0.0.1:4100/workspace' });
    document.body.append(f.frame);
    onTestFinished(() => f.frame.remove());
    return { ...f, loads };
  }
  const speak = (win: unknown) =>
    onFrameMessage(new MessageEvent('message', { data: { source: 'app-stream', type: 'connect_required' }, origin: 'http://127.0.0.1:4100', source: win as Window }));

  it('is loaded once more while its launch runs, and only once', () => {
    vi.useFakeTimers();
    runningSessions.value = [handle('s1')];
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', sessionId: 's1', projectId: 'p-s1' };
    const f = loadingFrame('s1');
    onFrameLoad('s1');
    vi.advanceTimersByTime(SILENT_FRAME_RELOAD_MS - 1);
    expect(f.loads).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(f.loads).toEqual(['http://127.0.0.1:4100/workspace']);
    expect(callsOf('RecordLaunchEvent').map((c) => (c.args[0] as { phase: string }).phase)).toContain('frame-reload');
    onFrameLoad('s1');
    vi.advanceTimersByTime(SILENT_FRAME_RELOAD_MS * 2);
    expect(f.loads).toHaveLength(1);
  });

  it('is left alone when its page spoke or its launch ended', () => {
    vi.useFakeTimers();
    runningSessions.value = [handle('s1'), handle('s2')];
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', sessionId: 's1', projectId: 'p-s1' };
    const spoke = loadingFrame('s1');
    onFrameLoad('s1');
    speak(spoke.win);
    vi.advanceTimersByTime(SILENT_FRAME_RELOAD_MS);
    expect(spoke.loads).toEqual([]);

    launchState.value = { ...idleLaunch(), active: true, launchId: 'l2', sessionId: 's2', projectId: 'p-s2' };
    const ended = loadingFrame('s2');
    onFrameLoad('s2');
    launchState.value = idleLaunch();
    vi.advanceTimersByTime(SILENT_FRAME_RELOAD_MS);
    expect(ended.loads).toEqual([]);
  });
});

describe('the early page', () => {
  it('is taken only for the running launch without a session, and connected once its session is listed', async () => {
    onTestFinished(listenToFrames());
    const news = { projectId: 'p-s1', capsuleId: 'krita', handle: { sessionId: 's1', workspaceUrl: 'http://127.0.0.1:4100/workspace', baseUrl: 'http://127.0.0.1:4100/' } };
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', projectId: 'p-s1', capsuleId: 'krita' };
    onSessionPageOpen({ ...news, capsuleId: 'gimp' });
    expect(earlyPage.value).toBeUndefined();
    onSessionPageOpen(news);
    expect(earlyPage.value?.sessionId).toBe('s1');
    expect(callsOf('RecordLaunchEvent')[0].args[0]).toMatchObject({ kind: 'shell', phase: 'page-open', detail: "The app's page opened before the app was ready." });
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    onTestFinished(() => f.frame.remove());
    // Not listed yet: its messages are nobody's.
    onFrameMessage(new MessageEvent('message', { data: { source: 'app-stream', type: 'connect_required' }, origin: 'http://127.0.0.1:4100', source: f.win as unknown as Window }));
    expect(f.posted).toEqual([]);
    runningSessions.value = [handle('s1')];
    await settle();
    expect(earlyPage.value).toBeUndefined();
    expect(f.posted.map((p) => [p.message.type, p.origin])).toEqual([['app_stream_connect', 'http://127.0.0.1:4100']]);
  });

  // Its session may be listed while the frame is still loading: that
  // connect reaches nobody, and the page's own request right after it
  // must still get one, or the launch waits for ever.
  it("still answers its page's connect request right after the connect sent when it was listed", async () => {
    onTestFinished(listenToFrames());
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', projectId: 'p-s1', capsuleId: 'krita' };
    onSessionPageOpen({ projectId: 'p-s1', capsuleId: 'krita', handle: { sessionId: 's1', workspaceUrl: 'http://127.0.0.1:4100/workspace', baseUrl: 'http://127.0.0.1:4100/' } });
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    onTestFinished(() => f.frame.remove());
    runningSessions.value = [handle('s1')];
    await settle();
    expect(f.posted).toHaveLength(1);

    const required = () =>
      onFrameMessage(new MessageEvent('message', { data: { source: 'app-stream', type: 'connect_required' }, origin: 'http://127.0.0.1:4100', source: f.win as unknown as Window }));
    required();
    required();
    expect(f.posted.map((p) => p.message.type)).toEqual(['app_stream_connect', 'app_stream_connect']);
  });
});

describe('launch messages', () => {
  it.each([
    [{ type: 'stream_ready' }, { type: 'ready', phase: 'ready', detail: 'Workspace is ready.' }],
    [{ type: 'stream_error', reason: 'app-unavailable' }, { type: 'error', phase: 'failed', detail: 'app-unavailable' }],
    [{ type: 'stream_error' }, { type: 'error', phase: 'failed', detail: 'Workspace stream did not render.' }],
    [{ type: 'workspace_ui_loaded', message: 'Own words.' }, { type: 'phase', phase: 'loading-workspace-ui', detail: 'Own words.' }],
    [{ type: 'connect_required' }, { type: 'phase', phase: 'connecting-stream', detail: 'Preparing the display.' }],
    [{ type: 'stream_connecting', reason: 'host-postmessage' }, { type: 'phase', phase: 'connecting-stream', detail: 'Preparing the display through Tavrel.' }],
    [{ type: 'stream_connecting', reason: 'post-upload' }, { type: 'phase', phase: 'connecting-stream', detail: 'Preparing the display.' }],
  ])('%j reads as %j', (message, expected) => {
    expect(launchMessage({ source: 'app-stream', ...message })).toMatchObject({ ...expected, source: 'app-stream' });
  });

  it('keeps the bridge\'s own messages with their well-typed state only', () => {
    const m = launchMessage({ source: 'tavrel-workspace', type: 'phase', phase: 'waiting-for-first-frame', detail: 'd', elapsedMs: 12, state: { paused: true, videoWidth: 'wide', loadingText: 'Loading' } });
    expect(m).toMatchObject({ type: 'phase', phase: 'waiting-for-first-frame', source: 'workspace-bridge', state: { paused: true, loadingText: 'Loading' } });
    expect(m?.state).not.toHaveProperty('videoWidth');
    expect(launchMessage({ source: 'tavrel-workspace', type: 'hello' })).toBeUndefined();
    expect(launchMessage({ source: 'app-stream', type: 'app_restart_requested' })).toBeUndefined();
  });

  it('keeps a reported recovery policy only inside the accepted bounds', () => {
    expect(acceptedRecovery({ requestCooldownMs: 150_000, firstFrameEligibilityMs: 4_999, rotationCooldownMs: 15_000, source: 'host' })).toEqual({
      recoveryRotationCooldownMs: '15000',
      recoveryPolicySource: 'host',
    });
    expect(acceptedRecovery({ requestCooldownMs: 120_000, source: 'page', clampedFields: ['requestCooldownMs', 'x', 'requestCooldownMs'], invalidFields: 'no' })).toEqual({
      recoveryRequestCooldownMs: '120000',
      recoveryPolicyClampedFields: 'requestCooldownMs',
    });
  });

  it('shows a background frame\'s stream error without failing the launch, and drops a stopping one\'s', () => {
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', sessionId: 's1' };
    takeLaunchMessage('s2', { type: 'error', detail: 'Stream taken over.' });
    expect(errorLine.value).toBe('Stream taken over.');
    expect(onWorkspaceLaunchMessage).not.toHaveBeenCalled();
    clearLines();
    stoppingSessions.add('s1');
    takeLaunchMessage('s1', { type: 'error', detail: 'gone' });
    stoppingSessions.delete('s1');
    expect(errorLine.value).toBe('');
    expect(onWorkspaceLaunchMessage).not.toHaveBeenCalled();
    takeLaunchMessage('s2', { type: 'phase', phase: 'connecting-stream' });
    expect(onWorkspaceLaunchMessage).not.toHaveBeenCalled();
  });
});

describe('starting-file reports', () => {
  it.each([
    [[{ path: 'a/b.png', outcome: 'kept' }], 'notice', 'Krita opened without b.png, which stays in Files.'],
    [[{ path: 'x.png', outcome: 'kept' }, { path: 'y.png', outcome: 'kept' }, { path: 'z.png', outcome: 'kept' }], 'notice', 'Krita opened without x.png, y.png and z.png, which stay in Files.'],
    [[{ path: 'k.png', outcome: 'kept' }, { path: 'gone.png', outcome: 'refused' }], 'error', "Krita opened without k.png, which stays in Files. Krita couldn't find gone.png in the project."],
  ])('%j gives a %s', (files, kind, text) => {
    expect(startingFilesLine(files, 'Krita')).toEqual({ kind, text });
  });

  it('says nothing of placed files, and shows one report id once', () => {
    expect(startingFilesLine([{ path: 'a.png', outcome: 'placed' }], 'Krita')).toBeUndefined();
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    const report = { source: 'app-stream', type: 'starting_files_placed', schemaVersion: 1, id: 'r1', files: [{ path: 'a.png', outcome: 'kept' }] };
    const send = () => onFrameMessage(new MessageEvent('message', { data: report, origin: 'http://127.0.0.1:4100', source: f.win as unknown as Window }));
    send();
    expect(noticeLine.value).toBe('Krita opened without a.png, which stays in Files.');
    clearLines();
    send();
    expect(noticeLine.value).toBe('');
    f.frame.remove();
  });
});

describe('the last picture', () => {
  it('counts only a JPEG of 1 to 65,536 bytes', () => {
    const jpeg = (n: number) => new Blob([new Uint8Array(n)], { type: 'image/jpeg' });
    expect([usablePicture(jpeg(1)), usablePicture(jpeg(65_536)), usablePicture(jpeg(65_537)), usablePicture(jpeg(0))]).toEqual([true, true, false, false]);
    expect(usablePicture(new Blob([new Uint8Array(10)], { type: 'image/png' }))).toBe(false);
  });

  it('is not sent without a frame, and ends unanswered after 800 ms', async () => {
    runningSessions.value = [handle('s1')];
    expect(await askLastPicture('s1')).toEqual({ outcome: 'unreachable' });
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    vi.useFakeTimers();
    const asked = askLastPicture('s1');
    expect(f.posted[0]).toEqual({ message: { type: 'app_stream_last_picture', schemaVersion: 1 }, origin: 'http://127.0.0.1:4100' });
    vi.advanceTimersByTime(800);
    expect(await asked).toEqual({ outcome: 'timeout' });
    const again = askLastPicture('s1');
    const big = new Blob([new Uint8Array(70_000)], { type: 'image/jpeg' });
    onFrameMessage(new MessageEvent('message', {
      data: { source: 'app-stream', type: 'session_last_picture', schemaVersion: 1, picture: big },
      origin: 'http://127.0.0.1:4100',
      source: f.win as unknown as Window,
    }));
    expect(await again).toEqual({ outcome: 'no-picture' });
    f.frame.remove();
  });
});

describe('the last-picture overlay', () => {
  it('belongs to the restart\'s launch, asks connects to show the app picture, and fades when ready', async () => {
    onTestFinished(listenToFrames());
    const revoked: string[] = [];
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void revoked.push(u));
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:picture-1');
    launchState.value = { ...idleLaunch(), launchId: 'old', phase: 'ready' };
    showLastPicture(new Blob([new Uint8Array(8)], { type: 'image/jpeg' }));
    await settle();
    expect(lastPictureOverlay.value).toMatchObject({ launchId: '', leaving: false });
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l2', sessionId: 's1', phase: 'preparing-runtime' };
    await settle();
    expect(lastPictureOverlay.value?.launchId).toBe('l2');
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    connectFrame('s1', 'http://127.0.0.1:4100', f.frame);
    expect(f.posted[0].message.readyAt).toBe('app-picture');
    vi.useFakeTimers();
    launchState.value = { ...launchState.value, active: false, phase: 'ready' };
    await vi.advanceTimersByTimeAsync(0);
    expect(lastPictureOverlay.value?.leaving).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(lastPictureOverlay.value).toBeUndefined();
    expect(revoked).toEqual(['blob:picture-1']);
  });

  it('goes with a failed launch', async () => {
    onTestFinished(listenToFrames());
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:picture-2');
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    showLastPicture(new Blob([new Uint8Array(8)], { type: 'image/jpeg' }));
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l3', phase: 'preparing-runtime' };
    await settle();
    expect(lastPictureOverlay.value?.launchId).toBe('l3');
    launchState.value = { ...launchState.value, active: false, phase: 'failed' };
    await settle();
    expect(lastPictureOverlay.value).toBeUndefined();
  });
});

describe('the prompt hand-off', () => {
  it('sends the prompt the launch queued for its session once the launch is ready', async () => {
    runningSessions.value = [handle('s1', { projectId: 'poster' })];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    onTestFinished(() => f.frame.remove());
    onTestFinished(listenToFrames());
    queuedPrompts.value = { s1: { text: 'Draw a cat', submissionId: 'poster.s1' } };
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l1', projectId: 'poster', sessionId: 's1', phase: 'opening-workspace' };
    await settle();
    expect(f.posted).toEqual([]);
    launchState.value = { ...launchState.value, active: false, phase: 'ready' };
    await settle();
    expect(f.posted.map((p) => p.message)).toEqual([{ type: 'app_stream_prompt', schemaVersion: 1, text: 'Draw a cat', submissionId: 'poster.s1' }]);
    expect(queuedPrompts.value).toEqual({});
  });

  it('repeats every 3 s until answered; an unanswered prompt goes to the clipboard after 90 s', async () => {
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    const copied: string[] = [];
    setCopyText(async (t) => void copied.push(t));
    vi.useFakeTimers();
    startHandoff({ sessionId: 's1', projectId: 'p-s1', text: 'Draw a cat', submissionId: 'p-s1.s1' });
    vi.advanceTimersByTime(6_000);
    expect(f.posted.map((p) => p.message)).toEqual(Array(3).fill({ type: 'app_stream_prompt', schemaVersion: 1, text: 'Draw a cat', submissionId: 'p-s1.s1' }));
    vi.advanceTimersByTime(84_000);
    await vi.runAllTimersAsync();
    expect(copied).toEqual(['Draw a cat']);
    expect(errorLine.value).toBe("The app didn't take your prompt. Tavrel copied it: paste it into the app's Chat.");
    f.frame.remove();
  });

  it.each([
    ['prompt_refused', { reason: 'prompt-pending' }, 'error', "Tavrel couldn't give your prompt to the app. Type it in the app's Chat."],
    ['prompt_refused', { reason: 'conversation-started' }, 'notice', "The app's Chat already had a conversation, so Tavrel didn't send your prompt."],
    ['prompt_ended', { status: 'failed' }, 'error', "Your prompt didn't finish. The app's Chat says why."],
    ['prompt_started', {}, 'notice', "The app's AI is working on your prompt in its Chat."],
  ])('%s %j shows a %s', (type, extra, kind, text) => {
    runningSessions.value = [handle('s1')];
    const f = fakeFrame('s1');
    document.body.append(f.frame);
    vi.useFakeTimers();
    startHandoff({ sessionId: 's1', projectId: 'p-s1', text: 'Draw', submissionId: 'p-s1.s1' });
    const answer = (submissionId: string) =>
      onFrameMessage(new MessageEvent('message', {
        data: { source: 'app-stream', type, schemaVersion: 1, submissionId, ...extra },
        origin: 'http://127.0.0.1:4100',
        source: f.win as unknown as Window,
      }));
    answer('someone.else');
    expect(errorLine.value + noticeLine.value).toBe('');
    answer('p-s1.s1');
    expect(kind === 'error' ? errorLine.value : noticeLine.value).toBe(text);
    vi.advanceTimersByTime(9_000);
    expect(f.posted).toHaveLength(1); // the answer stopped the repetition
    f.frame.remove();
  });
});

describe('offers over an app', () => {
  const health = (appState: string, extra: Record<string, unknown> = {}) => new SessionHealth({ sessionId: 's1', appState, ...extra });
  it.each([
    ['stopped-answering', {}, false, 'Restart'],
    ['stopped-answering', { hostActions: ['restart_request'] }, false, undefined],
    ['unreachable', { hostActions: ['restart_request'] }, false, 'Restart'],
    ['never-started', {}, false, 'automatic'],
    ['never-started', {}, true, 'Start again'],
    ['never-started', { hostActions: ['restart_request'] }, true, undefined],
    ['working', { softOffer: true }, false, 'Restart'],
    ['working', {}, false, undefined],
    ['stopped-answering', { sessionPhase: 'ended' }, false, undefined],
    ['ready', {}, false, undefined],
  ])('%s %j (started again: %s) offers %s', (state, extra, again, expected) => {
    const o = appOffer(health(state, extra), 'Krita', again);
    expect(o?.automatic ? 'automatic' : o?.button).toBe(expected);
  });

  it('a never-started app starts again once without asking, then offers "Start again"', async () => {
    runningSessions.value = [handle('s1')];
    onSessionHealth(health('never-started'));
    await settle();
    expect(confirmRequest.value).toBeUndefined();
    expect(launch).toHaveBeenCalledTimes(1);
    expect(launch).toHaveBeenCalledWith('', '', 'p-s1', { reopen: true, lastPicture: { outcome: 'unreachable' } });
    onSessionHealth(health('never-started'));
    await settle();
    expect(launch).toHaveBeenCalledTimes(1);
    expect(appOffer(health('never-started'), 'Krita', restartedProjects.value.has('p-s1'))?.button).toBe('Start again');
  });
});

describe('closing', () => {
  it('with saving shows "Saving…", collapses a second close, and tells what was kept', async () => {
    runningSessions.value = [handle('s1'), handle('s2')];
    let release!: () => void;
    answers.StopSession = () => new Promise((r) => (release = () => r({ keptWork: true })));
    const first = closeWithSaving('s1');
    const second = closeWithSaving('s1');
    expect(savingSessions.value.has('s1')).toBe(true);
    await settle();
    release();
    await Promise.all([first, second]);
    expect(callsOf('StopSession')).toHaveLength(1);
    expect(runningSessions.value.map((h) => h.sessionId)).toEqual(['s2']);
    expect(savingSessions.value.has('s1')).toBe(false);
    expect(noticeLine.value).toBe('Poster is saved and closed.');
    expect(callsOf('RecordLaunchEvent')[0].args[0]).toMatchObject({ projectId: 'p-s1', sessionId: 's1', detail: 'Workspace stop requested; the app saves first.' });
  });

  it.each([
    [{ keptWork: false }, undefined, 'error', "Poster is closed, but its app's save did not finish. Work since it last saved may be lost."],
    [{ keptWork: true }, 'idle_timeout', 'offer', 'Poster closed on its own. Its work is saved.'],
    [{ keptWork: false }, 'max_session_length', 'offer', 'Poster closed on its own. Work since it last saved may be lost.'],
    [{ keptWork: true }, 'user_ended', 'notice', 'Poster is saved and closed.'],
  ])('a stop answering %j after an end %s gives the %s', async (result, endReason, kind, text) => {
    runningSessions.value = [handle('s1')];
    answers.StopSession = result;
    await closeWithSaving('s1', endReason);
    const shown = { error: errorLine.value, notice: noticeLine.value, offer: reopenOffer.value?.text };
    expect(shown[kind as keyof typeof shown]).toBe(text);
  });

  it('keeps the tab when the stop fails', async () => {
    runningSessions.value = [handle('s1')];
    answers.StopSession = () => {
      throw new Error('the engine is gone');
    };
    await closeWithSaving('s1');
    expect(errorLine.value).toBe('Poster could not close: the engine is gone');
    expect(runningSessions.value).toHaveLength(1);
    expect(savingSessions.value.size).toBe(0);
  });

  it('an app that saves on close closes without a question; another asks first', async () => {
    runningSessions.value = [handle('s1', { savesOnClose: true }), handle('s2')];
    answers.StopSession = { keptWork: true };
    await closeTab('s1');
    expect(callsOf('StopSession').map((c) => c.args)).toEqual([['s1']]);
    const asked = closeTab('s2');
    await settle();
    expect(confirmRequest.value?.title).toBe('Close Song?');
    confirmRequest.value!.answer(false);
    await asked;
    expect(callsOf('StopSession')).toHaveLength(1);
  });

  it('a session that ends while the page stops it is not closed again', async () => {
    runningSessions.value = [handle('s1')];
    let release!: () => void;
    answers.StopSession = () => new Promise((r) => (release = () => r({})));
    const stopping = stopSessionFromPage('s1', { save: false });
    await settle();
    onSessionHealth(new SessionHealth({ sessionId: 's1', sessionPhase: 'ended', endReason: 'host_close' }));
    release();
    await stopping;
    expect(callsOf('StopSession')).toHaveLength(1);
    expect(reopenOffer.value).toBeUndefined();
    expect(view.value).toBe('launcher');
  });

  it.each([
    [['a', 'b', 'c'], 'c', [], 'b'],
    [['a', 'b', 'c'], 'c', ['b'], 'a'],
    [['a', 'b', 'c'], 'a', [], 'b'],
    [['a', 'b'], 'a', ['b'], ''],
  ])('leaving %j from %s while %j save goes to %s', (order, from, saving, to) => {
    expect(tabBeforeSaving(order, from, new Set(saving))).toBe(to);
  });
});

describe('dropped files', () => {
  it('on an open app upload one by one, asking about a taken name, and count the uploads', async () => {
    runningSessions.value = [handle('s1')];
    shownSessionId.value = 's1';
    const taken = new Set(['b.png']);
    answers.UploadSessionFile = ([, path, , choice]: unknown[]) => {
      const name = String(path).split('/').pop()!;
      if (taken.has(name) && choice === '') return { ok: false, nameTaken: { name, keepBothName: `${name} (2)` } };
      return { ok: true, path: choice === 'keep-both' ? `${name} (2)` : name };
    };
    const dropped = onFilesDropped({ paths: ['/tmp/a.png', ' ', '/tmp/b.png', '/tmp/c.png'] });
    await vi.waitFor(() => expect(nameTakenRequest.value).toBeDefined());
    nameTakenRequest.value!.answer('keep-both');
    await dropped;
    expect(callsOf('UploadSessionFile').map((c) => c.args)).toEqual([
      ['s1', '/tmp/a.png', '', ''],
      ['s1', '/tmp/b.png', '', ''],
      ['s1', '/tmp/b.png', '', 'keep-both'],
      ['s1', '/tmp/c.png', '', ''],
    ]);
    expect(noticeLine.value).toBe('Uploaded 3 files.');
  });

  it('go on past a failed upload, which reaches the error line, and count only what arrived', async () => {
    runningSessions.value = [handle('s1')];
    shownSessionId.value = 's1';
    answers.UploadSessionFile = ([, path]: unknown[]) => {
      if (path === '/tmp/big.iso') return { ok: false, message: 'big.iso is larger than the app takes' };
      if (path === '/tmp/gone.png') throw new Error('no such file');
      return { ok: true, path: 'a.png' };
    };
    await onFilesDropped({ paths: ['/tmp/big.iso', '/tmp/a.png', '/tmp/gone.png'] });
    expect(callsOf('UploadSessionFile')).toHaveLength(3);
    expect(errorLine.value).toBe('big.iso is larger than the app takes');
    expect(noticeLine.value).toBe('Uploaded a.png.');
  });

  it('elsewhere become a new project', async () => {
    view.value = 'launcher';
    answers.CreateProjectFromPaths = { id: 'p-new', name: 'Drop', capsuleId: 'krita' };
    await onFilesDropped({ paths: ['/tmp/a.png', '/tmp/b.png'] });
    expect(callsOf('CreateProjectFromPaths').map((c) => c.args)).toEqual([['', ['/tmp/a.png', '/tmp/b.png']]]);
    expect(noticeLine.value).toBe('2 files opened.');
  });
});

describe('save requests from apps', () => {
  it('run one after another in arrival order', async () => {
    runningSessions.value = [handle('s1')];
    const order: string[] = [];
    let releaseFirst!: () => void;
    answers.SaveSessionFileAs = ([, path]: unknown[]) => {
      order.push(`start ${path}`);
      if (path === 'one.kra') return new Promise((r) => (releaseFirst = () => (order.push('end one.kra'), r({ ok: true, path: '/home/u/one.kra' }))));
      order.push(`end ${path}`);
      throw new Error('disk full');
    };
    const a = queueSave('s1', { path: 'one.kra', name: 'one.kra', kind: 'file' });
    const b = queueSave('s1', { path: 'dir/two.kra', name: 'two.kra', kind: 'file' });
    await settle();
    expect(order).toEqual(['start one.kra']);
    releaseFirst();
    await a;
    await b;
    expect(order).toEqual(['start one.kra', 'end one.kra', 'start dir/two.kra', 'end dir/two.kra']);
    expect(errorLine.value).toBe("Tavrel couldn't save two.kra: disk full");
    expect(noticeLine.value).toBe('Downloaded one.kra.');
  });
});

describe('the launch bar on a tab', () => {
  it.each([
    ['preparing-runtime', 0, 0],
    ['downloading-workspace', 0.5, 0.375],
    ['loading-workspace-ui', 0.9, 0.5],
    ['waiting-for-first-frame', 0, 0.75],
    ['ready', 0, 1],
  ])('%s with a download at %d stands at %d', (phase, fraction, expected) => {
    expect(launchProgress(phase, fraction)).toBe(expected);
  });
});
