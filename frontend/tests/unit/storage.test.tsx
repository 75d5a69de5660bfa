import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { chosenSection, SettingsView } from '../../src/settings/SettingsView';
import { loadWelcome } from '../../src/state/welcome';
import { WelcomeDialog } from '../../src/settings/WelcomeDialog';
import { railChoice } from '../../src/state/projects';
import { remoteSignIn } from '../../src/state/remoteAccess';
import { setHost } from '../../src/bridge/transport';
import { emit, EVENT } from '../../src/bridge/events';
import { AppState } from '../../src/bridge/records/service';
import { Capsule } from '../../src/bridge/records/catalog';
import { CapsuleStatus } from '../../src/bridge/records/runner';
import { catalogLine, shortDigest, storageRow, type QueueView } from '../../src/settings/storage';
import { providerChoices } from '../../src/settings/sections';
import {
  downloadFailures, downloadQueue, packageProvider, requestDownload, runningDownload, setupProblem, startDownloads, stopDownload,
} from '../../src/state/downloads';
import { prerequisite } from '../../src/state/prerequisites';
import { onCapturedStatesReload, refreshOnFocus } from '../../src/state/projects';
import { appState, askState, busy, errorLine, noticeLine, runtimeStatus, selectedCapsuleId, showState } from '../../src/state/store';

const DIGEST = 'sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';
const doc = new Capsule({
  id: 'document-tavrel',
  tavrelName: 'Document Tavrel',
  image: 'registry.test/capsules/document@sha256:0123',
  digest: DIGEST,
  platformImages: [{ platform: 'linux/amd64', image: 'registry.test/capsules/document', digest: DIGEST, downloadSizeBytes: 900 * 1024 ** 2, installSizeBytes: 2 * 1024 ** 3 }],
});
const status = (s: Record<string, unknown>) => new CapsuleStatus({ capsuleId: 'document-tavrel', provider: 'managed', ...s });
const idleQueue: QueueView = { queued: false, after: '' };

describe('storage rows', () => {
  it.each([
    ['no status yet', undefined, idleQueue, 'Checking availability', 'Checking local package state.', []],
    ['missing', status({ state: 'missing', userMessage: 'Workspace needs to be downloaded' }), idleQueue, 'Available on open', 'Workspace needs to be downloaded', ['download']],
    ['downloaded', status({ state: 'available', available: true, message: 'Workspace is available', diagnostics: { sizeBytes: '3221225472' } }), idleQueue, 'Downloaded', 'Workspace is available', ['remove']],
    ['mismatch', status({ state: 'unavailable', userMessage: "Its download doesn't match.", diagnostics: { packageMismatch: 'true', digest: 'sha256:ffffffffffffffff' } }), idleQueue, 'Will prepare on open', "Its download doesn't match.", ['download-again', 'remove']],
    ['update', status({ state: 'missing', diagnostics: { updateAvailable: 'true' } }), idleQueue, 'Update available', 'Checking local package state.', ['update', 'remove']],
    ['rolled back', status({ state: 'missing', diagnostics: { updateAvailable: 'true', rolledBack: 'true' } }), idleQueue, 'Rolled back', 'Checking local package state.', ['update', 'remove']],
    ['revoked install', status({ state: 'unavailable', diagnostics: { installedPackageRevoked: 'true' } }), idleQueue, 'Security update required', 'Checking local package state.', []],
    ['unavailable', status({ state: 'unavailable', userMessage: 'Not for this computer.' }), idleQueue, 'Will prepare on open', 'Not for this computer.', []],
    ['downloading', status({ state: 'missing' }), { queued: false, after: '', running: { setup: false, done: 512 * 1024 ** 2, total: 1024 ** 3 } }, 'Downloading', '512.0 MB of 1.0 GB · 50%', ['stop']],
    ['queued after another', status({ state: 'missing' }), { queued: true, after: 'Image Tavrel' }, 'Waiting', 'Downloads after Image Tavrel · Up to 900.0 MB', ['stop']],
    ['paused', status({ state: 'missing' }), { queued: true, after: '', paused: "Tavrel couldn't get ready, so downloads are paused. No disk." }, 'Paused', "Tavrel couldn't get ready, so downloads are paused. No disk.", ['try-again']],
    ['failed', status({ state: 'missing' }), { queued: false, after: '', failure: 'The registry refused.' }, 'Failed', 'The registry refused.', ['try-again']],
  ])('%s', (_name, st, q, state, message, actions) => {
    const row = storageRow(doc, st, q as QueueView);
    expect(row.state).toBe(state);
    expect(row.message).toBe(message);
    expect(row.actions).toEqual(actions);
  });

  it('name the image, the short digest and the size on disk or the estimate', () => {
    const here = storageRow(doc, status({ state: 'available', available: true, image: 'registry.test/capsules/document:1.2', diagnostics: { digest: DIGEST, sizeBytes: '3221225472' } }), idleQueue);
    expect([here.image, here.imageRef, here.digest, here.size]).toEqual(['document:1.2', 'registry.test/capsules/document:1.2', 'Digest sha256:0123456789ab', '3.0 GB on disk']);
    const notHere = storageRow(doc, status({ state: 'missing' }), idleQueue);
    expect([notHere.image, notHere.size]).toEqual(['document@sha256:0123', '2.0 GB estimated']);
    expect(shortDigest('')).toBe('');
  });

  it.each([
    [{ pending: true, loaded: true, source: 'remote' }, 'A verified catalog update is waiting for open workspaces to close.'],
    [{ error: 'HTTP 500', loaded: true, source: 'remote' }, 'Using the last verified catalog because the latest check failed.'],
    [{ loaded: true, source: 'remote', generatedAt: '2026-03-04T10:00:00Z' }, 'Verified catalog from Mar 4, 2026.'],
    [{ loaded: true, source: 'remote', generatedAt: 'soon' }, 'Verified catalog from the latest release.'],
    [{ loaded: true, source: 'remote' }, 'Verified remote catalog loaded.'],
    [{ loaded: true, source: 'embedded', userMessage: 'Using the built-in catalog.' }, 'Using the built-in catalog.'],
  ])('catalog line %#', (cs, line) => {
    expect(catalogLine(cs, 'en-US')).toBe(line);
  });

  it('offer the managed runtime, the listed providers and the chosen one', () => {
    expect(providerChoices(['managed', 'host-podman', 'test'], 'docker-dev')).toEqual([
      { value: 'managed', label: 'Managed runtime' },
      { value: 'host-podman', label: 'Host Podman (dev)' },
      { value: 'test', label: 'Test runtime' },
      { value: 'docker-dev', label: 'Host Docker (dev)' },
    ]);
  });
});

// A host whose operations answer from `answers`; every call is noted.
function fakeHost(answers: Record<string, (...args: unknown[]) => unknown>) {
  const calls: string[] = [];
  setHost({
    kind: 'bridge',
    async call(op, args) {
      calls.push(`${op} ${args.join(' ')}`.trim());
      const a = answers[op];
      if (!a) return { ok: false, error: `no ${op}` };
      try {
        return { ok: true, result: await a(...args) };
      } catch (e) {
        return { ok: false, error: (e as Error).message };
      }
    },
  });
  return calls;
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe('the download queue', () => {
  beforeEach(async () => {
    showState(
      askState(),
      new AppState({
        settings: { provider: 'host-podman', welcomeDone: true },
        catalog: { capsules: [{ id: 'document-tavrel', tavrelName: 'Document Tavrel' }, { id: 'image-tavrel', tavrelName: 'Image Tavrel' }] },
      }),
    );
    runtimeStatus.value = [];
    downloadQueue.value = [];
    downloadFailures.value = {};
    setupProblem.value = undefined;
    prerequisite.value = undefined;
    errorLine.value = '';
    noticeLine.value = '';
    startDownloads();
    // The first reading of every app's state, before the test's host.
    await settle();
  });
  afterEach(() => {
    setHost(undefined);
    vi.useRealTimers();
  });

  it('sets the runtime up, then downloads one app after the other with the provider it lists', async () => {
    const here = new Set<string>();
    const calls = fakeHost({
      ChooseApp: () => null,
      KeptApps: () => ['document-tavrel', 'image-tavrel'],
      SetupRuntime: () => ({ success: true }),
      // One status per runner, as the service answers.
      GetCapsuleStatus: (id) => [
        { capsuleId: id, provider: 'managed', state: here.has(id as string) ? 'available' : 'missing', available: here.has(id as string), diagnostics: { sizeBytes: '1073741824' } },
        { capsuleId: id, provider: 'test', state: 'available', available: true },
      ],
      PullCapsule: (id) => (here.add(id as string), { success: true }),
    });
    // The settings name a provider the runtime does not list: the managed one is used.
    expect(packageProvider()).toBe('managed');
    await requestDownload('document-tavrel');
    await requestDownload('image-tavrel');
    await settle();
    expect(calls.filter((c) => !c.startsWith('ChooseApp') && !c.startsWith('KeptApps'))).toEqual([
      'SetupRuntime document-tavrel managed', 'GetCapsuleStatus document-tavrel managed', 'PullCapsule document-tavrel managed', 'GetCapsuleStatus document-tavrel managed',
      'SetupRuntime image-tavrel managed', 'GetCapsuleStatus image-tavrel managed', 'PullCapsule image-tavrel managed', 'GetCapsuleStatus image-tavrel managed',
    ]);
    expect(noticeLine.value).toBe('Image is downloaded (1.0 GB).');
    expect(downloadQueue.value).toEqual([]);
    expect(runningDownload.value).toBeUndefined();
  });

  it('waits for a host prerequisite, and a failed pull is remembered with its reason', async () => {
    fakeHost({
      ChooseApp: () => null,
      KeptApps: () => [],
      SetupRuntime: () => ({ success: false, requirement: 'wsl-disabled', userMessage: 'Turn on WSL first.' }),
    });
    await requestDownload('document-tavrel');
    await settle();
    expect(prerequisite.value).toEqual({ requirement: 'wsl-disabled', userMessage: 'Turn on WSL first.' });
    expect(setupProblem.value).toEqual({ text: 'Turn on WSL first.', needsPrerequisite: true });
    expect(downloadQueue.value).toEqual(['document-tavrel']);

    setupProblem.value = undefined;
    fakeHost({
      ChooseApp: () => null,
      KeptApps: () => [],
      SetupRuntime: () => ({ success: true }),
      GetCapsuleStatus: () => [{ capsuleId: 'document-tavrel', provider: 'managed', state: 'missing' }],
      PullCapsule: () => ({ success: false, userMessage: 'The registry refused the download' }),
    });
    await requestDownload('document-tavrel');
    await settle();
    expect(downloadFailures.value).toEqual({ 'document-tavrel': 'The registry refused the download.' });
    expect(errorLine.value).toBe("Document couldn't download. The registry refused the download.");
  });

  it("shows a running pull's amounts on its storage row as the progress events arrive", async () => {
    let release = () => {};
    fakeHost({
      ChooseApp: () => null,
      KeptApps: () => [],
      SetupRuntime: () => ({ success: true }),
      GetCapsuleStatus: (id) => [{ capsuleId: id, provider: 'managed', state: 'missing' }],
      PullCapsule: () => new Promise((r) => (release = () => r({ success: true }))),
    });
    busy.value = 'idle';
    chosenSection.value = 'storage';
    render(<SettingsView />);
    await requestDownload('document-tavrel');
    await settle();
    const row = () => screen.getByTestId('storage-row-document-tavrel').textContent;
    expect(row()).toContain('Starting the download.');
    emit(EVENT.APP_DOWNLOAD_PROGRESS, { capsuleId: 'document-tavrel', doneBytes: 512 * 1024 ** 2, totalBytes: 1024 ** 3 });
    await settle();
    expect(row()).toContain('512.0 MB of 1.0 GB · 50%');
    release();
    await settle();
    expect(runningDownload.value).toBeUndefined();
    cleanup();
  });

  it('queues the failed apps again, the one asked for first, when the computer is back online', async () => {
    const calls = fakeHost({
      ChooseApp: () => null,
      KeptApps: () => [],
      SetupRuntime: () => ({ success: true }),
      GetCapsuleStatus: (id) => [{ capsuleId: id, provider: 'managed', state: 'missing' }],
      PullCapsule: () => ({ success: false, userMessage: 'No network' }),
    });
    await requestDownload('image-tavrel');
    await requestDownload('document-tavrel');
    await settle();
    expect(Object.keys(downloadFailures.value).sort()).toEqual(['document-tavrel', 'image-tavrel']);
    expect(errorLine.value).toBe("Image and Document couldn't download. Each one says why on its page.");
    calls.length = 0;
    window.dispatchEvent(new Event('online'));
    await settle();
    expect(calls.filter((c) => c.startsWith('PullCapsule'))).toEqual(['PullCapsule image-tavrel managed', 'PullCapsule document-tavrel managed']);
  });

  it('ignores Stop right after the download was asked for', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const calls = fakeHost({ ChooseApp: () => null, KeptApps: () => [], StopDownload: () => null });
    setupProblem.value = { text: 'paused', needsPrerequisite: false };
    await requestDownload('document-tavrel');
    await stopDownload('document-tavrel');
    expect(downloadQueue.value).toEqual(['document-tavrel']);
    vi.advanceTimersByTime(700);
    await stopDownload('document-tavrel');
    expect(downloadQueue.value).toEqual([]);
    expect(calls).toContain('StopDownload document-tavrel');
  });
});

describe('the window regaining focus on the home view', () => {
  afterEach(() => setHost(undefined));

  it('reloads the state at once when nothing runs, else once when the operation ends; the captured states always', async () => {
    const calls = fakeHost({ GetAppState: () => ({}), KeptApps: () => [], CheckAgentConnection: () => ({}) });
    const read = vi.fn();
    const stop = onCapturedStatesReload(read);
    busy.value = 'idle';
    await refreshOnFocus();
    expect(calls).toContain('GetAppState');
    expect(read).toHaveBeenCalledTimes(1);

    calls.length = 0;
    busy.value = 'creating';
    await refreshOnFocus();
    await refreshOnFocus();
    expect(calls).toEqual([]);
    expect(busy.value).toBe('creating');
    expect(read).toHaveBeenCalledTimes(3);
    busy.value = 'idle';
    await vi.waitFor(() => expect(calls.filter((c) => c === 'GetAppState')).toHaveLength(1));
    await vi.waitFor(() => expect(busy.value).toBe('idle'));
    stop();
  });
});

describe('refreshing storage', () => {
  afterEach(() => {
    cleanup();
    setHost(undefined);
    vi.restoreAllMocks();
  });

  const remoteState = {
    settings: { tavrelWorkerUrl: 'http://127.0.0.1:9/', kovaroBootstrapUrl: 'http://127.0.0.1:9/k' },
    catalog: { capsules: [{ id: 'document-tavrel', tavrelName: 'Document Tavrel' }] },
    catalogStatus: { loaded: true, source: 'remote', error: 'the Worker answered 503' },
  };

  it.each([
    ['a refreshed catalog', () => ({ pending: false }), 'Catalog and storage refreshed.', ''],
    ['a failed catalog check', () => { throw new Error('the Worker answered 503'); }, 'Local storage refreshed; the last verified catalog remains active.', 'the Worker answered 503'],
  ])('with remote access and %s, renews the access, reads every app again and says what happened', async (_name, refresh, notice, error) => {
    const signIn = vi.spyOn(remoteSignIn, 'signIn').mockResolvedValue('');
    const calls = fakeHost({
      RefreshRemoteCatalog: refresh,
      GetAppState: () => remoteState,
      KeptApps: () => [],
      CheckAgentConnection: () => ({}),
      GetCapsuleStatus: (id) => [{ capsuleId: id, provider: 'managed', state: 'available', available: true }],
    });
    appState.value = new AppState(remoteState);
    // The app the state chooses, already read.
    selectedCapsuleId.value = 'document-tavrel';
    busy.value = 'idle';
    chosenSection.value = 'storage';
    render(<SettingsView />);
    expect(screen.getByTestId('catalog-line').textContent).toBe('Using the last verified catalog because the latest check failed.');
    await settle();
    calls.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh storage' }));
    await settle();
    expect(signIn).toHaveBeenCalled();
    expect(calls.filter((c) => c.startsWith('RefreshRemoteCatalog') || c.startsWith('GetCapsuleStatus'))).toEqual(['RefreshRemoteCatalog', 'GetCapsuleStatus document-tavrel managed']);
    expect(noticeLine.value).toBe(notice);
    expect(errorLine.value).toBe(error);
  });
});

describe("the welcome's choice", () => {
  afterEach(() => {
    cleanup();
    setHost(undefined);
  });

  it.each([
    ['downloading the preselected app', 'Download 1 app', ['image-tavrel'], 'image-tavrel'],
    ['skipping', 'Skip', [], 'recent'],
  ])('%s queues what was chosen and shows its page', async (_name, button, queued, page) => {
    const catalog = { capsules: [{ id: 'document-tavrel', tavrelName: 'Document Tavrel' }, { id: 'image-tavrel', tavrelName: 'Image Tavrel' }] };
    let done = false;
    const calls = fakeHost({
      GetWelcomeDialog: () => ({ show: !done, askToShare: false }),
      WaitingApps: () => ['image-tavrel'],
      ChooseApps: () => null,
      KeptApps: () => [],
      AnswerWelcome: () => ((done = true), {}),
      GetAppState: () => ({ settings: { welcomeDone: done }, catalog }),
      CheckAgentConnection: () => ({}),
      SetupRuntime: () => ({ success: false, userMessage: 'No runtime here.' }),
    });
    downloadQueue.value = [];
    setupProblem.value = undefined;
    railChoice.value = 'recent';
    appState.value = new AppState({ settings: { welcomeDone: false }, catalog });
    await loadWelcome();
    render(<WelcomeDialog />);
    fireEvent.click(screen.getByRole('button', { name: button }));
    await settle();
    expect(calls).toContain(`ChooseApps ${queued.join(',')}`.trim());
    expect(calls.filter((c) => c.startsWith('SetupRuntime'))).toEqual(queued.map((id) => `SetupRuntime ${id} managed`));
    // The setup failed, so the queue waits with the app in it.
    expect(downloadQueue.value).toEqual(queued);
    expect(railChoice.value).toBe(page);
  });
});
