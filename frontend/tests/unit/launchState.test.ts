import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';

const calls: { op: string; args: unknown[] }[] = [];
vi.mock('../../src/bridge/transport', () => ({
  call: vi.fn(async (op: string, ...args: unknown[]) => {
    calls.push({ op, args });
    return {};
  }),
}));

import { call } from '../../src/bridge/transport';
import { AppState } from '../../src/bridge/records/service';
import { cancelLaunch } from '../../src/state/launch/cancel';
import { launch, launchProvider, makeLaunchId, onWorkspaceLaunchMessage } from '../../src/state/launch/sequence';
import { launchContext, idleLaunch, launchState, LAUNCH_LIMIT_MS } from '../../src/state/launch/state';
import { Handle } from '../../src/bridge/records/session';
import { closeWithSaving, runningSessions } from '../../src/state/sessions';
import { appState, busy, noticeLine } from '../../src/state/store';

const running = (phase: string) => {
  launchState.value = {
    ...idleLaunch(), active: true, phase, detail: 'x', launchId: 'launch_1_abc', projectId: 'p1', capsuleId: 'c1', sessionId: 's1',
    startedAt: Date.now(),
  };
};

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  launchState.value = idleLaunch();
});

describe('cancel', () => {
  it('of a launch with a session records the cancel and one stop request, and stops the session', async () => {
    running('loading-workspace-ui');
    runningSessions.value = [new Handle({ sessionId: 's1', projectId: 'p1', capsuleId: 'c1', status: 'running' })];
    cancelLaunch();
    await vi.waitFor(() => expect(calls.some((c) => c.op === 'StopSession')).toBe(true));
    const events = calls.filter((c) => c.op === 'RecordLaunchEvent').map((c) => c.args[0] as Record<string, unknown>);
    expect(events.map((e) => [e.kind, e.phase])).toEqual([['cancelled', 'cancelled'], ['shell', 'stop-requested']]);
    expect(events.every((e) => e.launchId === 'launch_1_abc')).toBe(true);
    expect(calls.find((c) => c.op === 'StopSession')?.args).toEqual(['s1']);
    expect(launchState.value.active).toBe(false);
    runningSessions.value = [];
  });
});

// One project, "Poster", of the app "Sketch"; the test's own answers are
// undone when it ends.
function posterProject(): void {
  appState.value = new AppState({
    projects: [{ id: 'p1', name: 'Poster', capsuleId: 'c1' }],
    catalog: { capsules: [{ id: 'c1', displayName: 'Sketch' }] },
  });
  const plainCall = vi.mocked(call).getMockImplementation()!;
  onTestFinished(() => {
    vi.mocked(call).mockImplementation(plainCall);
    runningSessions.value = [];
    appState.value = undefined;
    launchContext.value = undefined;
  });
}

describe('the busy state of a launch', () => {
  it('stays "starting" after the app shows, until the app is ready, and an earlier holder cannot end it', async () => {
    posterProject();
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op === 'SetupRuntime') return { success: true };
      if (op === 'GetCapsuleStatus') return [{ capsuleId: 'c1', provider: 'managed', available: true, state: 'available' }];
      if (op === 'StartSession') return { sessionId: 's9', projectId: 'p1', capsuleId: 'c1', status: 'running', startedAt: new Date().toISOString() };
      return {};
    });
    const { holdBusy } = await import('../../src/state/busy');
    const earlier = holdBusy('saving-settings');
    await launch('', '', 'p1');
    expect(launchState.value).toMatchObject({ active: true, sessionId: 's9' });
    expect(busy.value).toBe('starting');
    // The operation that held the state before the launch ends meanwhile.
    earlier.release();
    expect(busy.value).toBe('starting');
    onWorkspaceLaunchMessage('s9', { type: 'ready' });
    expect(busy.value).toBe('idle');
  });
});

describe('what a launch tells besides opening the app', () => {
  it("shows the start's notices of an earlier session's work on the notice line", async () => {
    posterProject();
    const kept = 'Tavrel kept an earlier unsaved session\'s version of notes.txt beside it as "notes (from an unsaved session 2027-01-01 16-41).txt".';
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op === 'SetupRuntime') return { success: true };
      if (op === 'GetCapsuleStatus') return [{ capsuleId: 'c1', provider: 'managed', available: true, state: 'available' }];
      if (op === 'StartSession') {
        return {
          sessionId: 's9', projectId: 'p1', capsuleId: 'c1', status: 'running', startedAt: new Date().toISOString(),
          notices: ['Tavrel brought back 1 file that an earlier session of this project changed and did not save.', kept],
        };
      }
      return {};
    });
    await launch('', '', 'p1');
    expect(noticeLine.value).toBe(`Tavrel brought back 1 file that an earlier session of this project changed and did not save. ${kept}`);
  });
});

describe('one launch at a time', () => {
  it("a launch begun while another starts replaces it: the first's session is stopped and lands nowhere", async () => {
    posterProject();
    appState.value = new AppState({
      projects: [{ id: 'p1', name: 'Poster', capsuleId: 'c1' }, { id: 'p2', name: 'Flyer', capsuleId: 'c1' }],
      catalog: { capsules: [{ id: 'c1', displayName: 'Sketch' }] },
    });
    let answerFirst!: () => void;
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op === 'SetupRuntime') return { success: true };
      if (op === 'GetCapsuleStatus') return [{ capsuleId: 'c1', provider: 'managed', available: true, state: 'available' }];
      if (op !== 'StartSession') return {};
      const projectId = (args[0] as { projectId: string }).projectId;
      if (projectId === 'p1') await new Promise<void>((r) => (answerFirst = r));
      return { sessionId: `s-${projectId}`, projectId, capsuleId: 'c1', status: 'running', startedAt: new Date().toISOString() };
    });
    const first = launch('', '', 'p1');
    await vi.waitFor(() => expect(answerFirst).toBeDefined());
    await launch('', '', 'p2');
    expect(launchState.value).toMatchObject({ projectId: 'p2', sessionId: 's-p2', active: true });
    answerFirst();
    await first;
    expect(launchState.value).toMatchObject({ projectId: 'p2', sessionId: 's-p2', active: true });
    expect(busy.value).toBe('starting');
    expect(runningSessions.value.map((h) => h.sessionId)).toEqual(['s-p2']);
    expect(calls.filter((c) => c.op === 'StopSession').map((c) => c.args)).toEqual([['s-p1']]);
    onWorkspaceLaunchMessage('s-p2', { type: 'ready' });
    expect(busy.value).toBe('idle');
  });
});

describe('a launch of a project that is closing with saving', () => {
  it.each([
    ['opens it once the close is done', true],
    ['ends when the close fails', false],
  ])('%s', async (_, closes) => {
    posterProject();
    runningSessions.value = [new Handle({ sessionId: 's1', projectId: 'p1', capsuleId: 'c1', status: 'running' })];
    let endStop!: () => void;
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op !== 'StopSession') return {};
      await new Promise<void>((r) => (endStop = r));
      if (!closes) throw new Error('the app did not answer');
      return { outcome: 'saved', saved: true };
    });
    const closing = closeWithSaving('s1');
    const launched = launch('', '', 'p1');
    await vi.waitFor(() => expect(noticeLine.value).toBe('Poster opens once it has saved and closed.'));
    expect(calls.some((c) => c.op === 'SetupRuntime' || c.op === 'StopSessionToReopen')).toBe(false);
    endStop();
    await closing;
    await launched;
    expect(calls.some((c) => c.op === 'SetupRuntime')).toBe(closes);
    expect(calls.some((c) => c.op === 'StopSessionToReopen')).toBe(false);
  });
});

describe('workspace messages move the launch only forward', () => {
  it.each([
    // from, message phase, resulting phase, heading shown
    ['loading-workspace-ui', 'checking-package', 'loading-workspace-ui', 'x'],
    ['loading-workspace-ui', 'opening-workspace', 'opening-workspace', 'Opening the app'],
    ['loading-workspace-ui', 'waiting-for-first-frame', 'waiting-for-first-frame', 'Showing the app'],
    ['opening-workspace', 'no-such-phase', 'loading-workspace-ui', 'Loading the app'],
  ])('from %s, a %s message gives %s', (from, phase, after, detail) => {
    running(from);
    onWorkspaceLaunchMessage('s1', { type: 'phase', phase });
    expect(launchState.value.phase).toBe(after);
    expect(launchState.value.detail).toBe(detail);
    expect(launchState.value.active).toBe(true);
    const recorded = calls.find((c) => c.op === 'RecordLaunchEvent')?.args[0] as Record<string, unknown>;
    expect(recorded).toMatchObject({ kind: 'phase', source: 'workspace-bridge', projectId: 'p1', launchId: 'launch_1_abc' });
  });

  it('ignores messages of other sessions and anything after the launch ended', () => {
    running('loading-workspace-ui');
    onWorkspaceLaunchMessage('other', { type: 'ready' });
    expect(launchState.value.phase).toBe('loading-workspace-ui');

    onWorkspaceLaunchMessage('s1', { type: 'ready', source: 'app-stream' });
    expect(launchState.value).toMatchObject({ phase: 'ready', active: false, detail: 'Workspace is ready.' });
    onWorkspaceLaunchMessage('s1', { type: 'phase', phase: 'connecting-stream' });
    onWorkspaceLaunchMessage('s1', { type: 'error' });
    expect(launchState.value.phase).toBe('ready');
  });

  it('an error message fails the launch where it was', () => {
    running('connecting-stream');
    onWorkspaceLaunchMessage('s1', { type: 'error', state: { loadingText: 'Connecting', videoWidth: 0, paused: '' } });
    expect(launchState.value).toMatchObject({
      phase: 'failed', stoppedAt: 'connecting-stream', active: false, error: 'Workspace stream did not render.',
    });
    const recorded = calls.find((c) => c.op === 'RecordLaunchEvent')?.args[0] as Record<string, unknown>;
    expect(recorded).toMatchObject({ kind: 'error', phase: 'failed', diagnostics: { loadingText: 'Connecting', videoWidth: '0' } });
  });

  it('keeps the last six distinct texts', () => {
    running('starting-workspace');
    for (const p of ['opening-workspace', 'opening-workspace', 'loading-workspace-ui', 'connecting-stream', 'waiting-for-first-frame']) {
      onWorkspaceLaunchMessage('s1', { type: 'phase', phase: p, detail: p });
    }
    onWorkspaceLaunchMessage('s1', { type: 'phase', phase: 'waiting-for-first-frame', detail: 'waiting-for-first-frame' });
    expect(launchState.value.events).toEqual(['opening-workspace', 'loading-workspace-ui', 'connecting-stream', 'waiting-for-first-frame']);
  });
});

describe('the time limit', () => {
  it('fails a launch whose session has not become ready in 300 seconds', () => {
    vi.useFakeTimers();
    running('loading-workspace-ui');
    vi.advanceTimersByTime(LAUNCH_LIMIT_MS - 1);
    expect(launchState.value.phase).toBe('loading-workspace-ui');
    vi.advanceTimersByTime(1);
    expect(launchState.value).toMatchObject({ phase: 'failed', error: 'Workspace stream did not render before timeout.' });
    expect(calls.some((c) => (c.args[0] as Record<string, unknown>)?.phase === 'workspace-timeout')).toBe(true);
  });

  it.each(['opening-workspace', 'loading-workspace-ui', 'connecting-stream', 'waiting-for-first-frame'])(
    'ends a launch stuck in %s at the limit, stopped in that phase',
    (phase) => {
      vi.useFakeTimers();
      running(phase);
      vi.advanceTimersByTime(LAUNCH_LIMIT_MS);
      expect(launchState.value).toMatchObject({ active: false, phase: 'failed', stoppedAt: phase, detail: 'Workspace stream did not render before timeout.' });
    },
  );

  it('does not fire for a launch that became ready', () => {
    vi.useFakeTimers();
    running('loading-workspace-ui');
    onWorkspaceLaunchMessage('s1', { type: 'ready' });
    vi.advanceTimersByTime(LAUNCH_LIMIT_MS * 2);
    expect(launchState.value.phase).toBe('ready');
  });
});

describe('launch choices', () => {
  it.each([
    ['', [], 'managed'],
    ['managed', [], 'managed'],
    ['host-podman', [{ provider: 'host-podman' }], 'host-podman'],
    ['host-podman', [{ provider: 'managed' }], 'managed'],
    ['something-else', [{ provider: 'something-else' }], 'managed'],
  ])('the provider setting %j with runtimes %j gives %s', (setting, statuses, provider) =>
    expect(launchProvider(setting, statuses)).toBe(provider));

  it('makes launch ids of the time in base 36 and twelve hex digits', () => {
    expect(makeLaunchId(1_700_000_000_000)).toMatch(/^launch_loyw3v28_[0-9a-f]{12}$/);
    expect(makeLaunchId()).not.toBe(makeLaunchId());
  });
});

describe('a launch of a project the state read does not hold yet', () => {
  it('reads the state once more and opens that project, never a new blank one', async () => {
    posterProject();
    const withNew = {
      projects: [{ id: 'p1', name: 'Poster', capsuleId: 'c1' }, { id: 'p2', name: 'Poster - Draft', capsuleId: 'c1' }],
      catalog: { capsules: [{ id: 'c1', displayName: 'Sketch' }] },
    };
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op === 'GetAppState') return withNew;
      if (op === 'SetupRuntime') return { success: true };
      if (op === 'GetCapsuleStatus') return [{ capsuleId: 'c1', provider: 'managed', available: true, state: 'available' }];
      if (op === 'StartSession') return { sessionId: 's9', projectId: 'p2', capsuleId: 'c1', status: 'running', startedAt: new Date().toISOString() };
      return {};
    });
    await launch('', '', 'p2');
    expect(calls.some((c) => c.op === 'CreateProject')).toBe(false);
    expect((calls.find((c) => c.op === 'StartSession')?.args[0] as Record<string, unknown>)?.projectId).toBe('p2');
  });

  it('says so when the project is gone, and starts nothing', async () => {
    posterProject();
    vi.mocked(call).mockImplementation(async (op: string, ...args: unknown[]) => {
      calls.push({ op, args });
      if (op === 'GetAppState') return { projects: [{ id: 'p1', name: 'Poster', capsuleId: 'c1' }], catalog: { capsules: [{ id: 'c1' }] } };
      return {};
    });
    await launch('', '', 'gone');
    expect(calls.map((c) => c.op).filter((op) => op === 'CreateProject' || op === 'StartSession')).toEqual([]);
  });
});

describe('state reads', () => {
  it('drop an answer that comes back after a newer one was shown', async () => {
    const { askState, showState } = await import('../../src/state/store');
    const older = askState();
    const newer = askState();
    expect(showState(newer, new AppState({ projects: [{ id: 'p1' }, { id: 'p2' }] }))).toBe(true);
    expect(showState(older, new AppState({ projects: [{ id: 'p1' }] }))).toBe(false);
    expect(appState.value?.projects.map((p) => p.id)).toEqual(['p1', 'p2']);
    appState.value = undefined;
  });
});
