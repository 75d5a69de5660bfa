import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Answer = (args: unknown[]) => unknown;
const answers: Record<string, Answer> = {};
const calls: string[] = [];
vi.mock('../../src/bridge/transport', async (importOriginal) => {
  const answer = async (op: string, ...args: unknown[]) => {
    calls.push(`${op} ${args.join(' ')}`.trim());
    const a = answers[op];
    return a ? a(args) : {};
  };
  return {
    ...(await importOriginal<typeof import('../../src/bridge/transport')>()),
    call: vi.fn(answer),
    callWithin: vi.fn((_ms: number, op: string, ...args: unknown[]) => answer(op, ...args)),
  };
});

import { AppState } from '../../src/bridge/records/service';
import { appState, askState, errorLine, noticeLine, showState } from '../../src/state/store';
import { prerequisite } from '../../src/state/prerequisites';
import {
  downloadFailures as failures, downloadQueue as queue, queueView, requestDownload, resumeDownloads, runningDownload as running, setupProblem as problem,
  startDownloads, stopDownload,
} from '../../src/state/downloads';
import { queueLine } from '../../src/rail/railWords';
import { shownCatalog } from '../../src/rail/catalogView';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  answers.SetupRuntime = () => ({ success: true });
  answers.GetCapsuleStatus = ([id]) => [{ capsuleId: id, provider: 'managed', state: 'missing', available: false }];
  answers.PullCapsule = () => ({ success: true });
  answers.KeptApps = () => [];
  queue.value = [];
  failures.value = {};
  problem.value = undefined;
  running.value = undefined;
  errorLine.value = '';
  // The state as the page takes it in, through the catalog's display rules.
  showState(
    askState(),
    new AppState({
      catalog: { capsules: [{ id: 'paint', displayName: 'Brannoc Paint' }, { id: 'audio', displayName: 'Brannoc Audio' }] },
      settings: { provider: 'managed' },
    }),
  );
  startDownloads();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the download queue', () => {
  it('sets up and downloads one app after another', async () => {
    let releaseFirst = () => {};
    answers.PullCapsule = ([id]) =>
      id === 'paint' ? new Promise((r) => (releaseFirst = () => r({ success: true }))) : { success: true };
    await requestDownload('paint');
    await requestDownload('audio');
    await settle();
    expect(running.value).toEqual({ capsuleId: 'paint', setup: false });
    const audio = shownCatalog(appState.value!.catalog.capsules).find((a) => a.id === 'audio')!;
    expect(queueLine(audio, queueView.value, (id) => (id === 'paint' ? 'Paint' : id))?.state).toBe('Downloads after Paint');
    expect(calls.filter((c) => c.startsWith('PullCapsule'))).toEqual(['PullCapsule paint managed']);
    releaseFirst();
    await settle();
    await settle();
    expect(calls.filter((c) => c.startsWith('PullCapsule'))).toEqual(['PullCapsule paint managed', 'PullCapsule audio managed']);
    expect(queue.value).toEqual([]);
    expect(calls).toContain('ChooseApp paint');
  });

  it('tells when an app is downloaded, with the size it takes', async () => {
    let pulled = false;
    answers.PullCapsule = () => ((pulled = true), { success: true });
    answers.GetCapsuleStatus = ([id]) => [
      pulled
        ? { capsuleId: id, provider: 'managed', state: 'available', available: true, diagnostics: { sizeBytes: String(300 * 1_048_576) } }
        : { capsuleId: id, provider: 'managed', state: 'missing', available: false },
    ];
    await requestDownload('paint');
    await settle();
    await settle();
    expect(noticeLine.value).toBe('Paint is downloaded (300 MB).');
  });

  it('ignores Stop within 600 ms of Download', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    answers.SetupRuntime = () => new Promise(() => {});
    await requestDownload('paint');
    await stopDownload('paint');
    expect(calls).not.toContain('StopDownload paint');
    vi.setSystemTime(Date.now() + 600);
    await stopDownload('paint');
    expect(calls).toContain('StopDownload paint');
    expect(queue.value).toEqual([]);
  });

  it('waits for setup while the runtime needs a prerequisite, then goes on', async () => {
    answers.SetupRuntime = () => ({ success: false, requirement: 'wsl-disabled', userMessage: 'Turn on WSL first' });
    await requestDownload('paint');
    await requestDownload('audio');
    await settle();
    expect(problem.value).toEqual({ text: 'Turn on WSL first', needsPrerequisite: true });
    expect(prerequisite.value?.requirement).toBe('wsl-disabled');
    expect(queue.value).toEqual(['paint', 'audio']);
    for (const app of shownCatalog(appState.value!.catalog.capsules)) expect(queueLine(app, queueView.value, (id) => id)?.state).toBe('Waiting for setup');
    expect(calls.some((c) => c.startsWith('PullCapsule'))).toBe(false);

    answers.SetupRuntime = () => ({ success: true });
    resumeDownloads();
    await settle();
    await settle();
    expect(calls.filter((c) => c.startsWith('PullCapsule'))).toEqual(['PullCapsule paint managed', 'PullCapsule audio managed']);
  });

  it('remembers a failed download with its reason and names it on the error line', async () => {
    answers.PullCapsule = () => ({ success: false, userMessage: 'Workspace could not finish downloading' });
    await requestDownload('paint');
    await settle();
    await settle();
    expect(failures.value).toEqual({ paint: 'Workspace could not finish downloading.' });
    expect(errorLine.value).toBe("Paint couldn't download. Workspace could not finish downloading.");
  });

  it('shows a runtime that cannot get ready once per window, not on every reload', async () => {
    sessionStorage.clear();
    answers.SetupRuntime = () => ({ success: false, userMessage: 'Local runtime setup is not available in this build' });
    await requestDownload('paint');
    await settle();
    expect(errorLine.value).toBe("Tavrel couldn't get ready, so downloads are paused. Local runtime setup is not available in this build.");
    // A reload: the page's memory goes, the window's session stays.
    errorLine.value = '';
    problem.value = undefined;
    queue.value = [];
    await requestDownload('paint');
    await settle();
    expect(problem.value).toMatchObject({ text: 'Local runtime setup is not available in this build' });
    expect(errorLine.value).toBe('');
  });

  it('leaves an app whose package state could not be read as unknown, with the reason', async () => {
    const { capsuleStatus } = await import('../../src/state/store');
    const { storageRow } = await import('../../src/settings/storage');
    const { statusDot } = await import('../../src/rail/railWords');
    capsuleStatus.value = [];
    answers.GetCapsuleStatus = () => Promise.reject(new Error('docker: not found\n(the tool said a great deal more)'));
    const { readPackageStates } = await import('../../src/state/downloads');
    await readPackageStates();
    const paint = capsuleStatus.value.find((s) => s.capsuleId === 'paint');
    expect(statusDot(paint).text).toBe('Check on first open');
    const row = storageRow(appState.value!.catalog.capsules[0], paint, { queued: false, after: '' });
    expect([row.state, row.message]).toEqual(['Check on first open', "Tavrel couldn't check this package: docker: not found"]);
  });
});
