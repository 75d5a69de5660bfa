// The update state machine and the notices, against a fake host.
import { describe, expect, it, vi } from 'vitest';
import {
  afterCheck, bannerText, CLOSE_APPS_FIRST, downloadAddress, INITIAL_UPDATE, panelLine, Updates, type UpdateState, type UpdateStatus,
} from '../../src/state/updates';
import { dismissedAfter } from '../../src/state/notices';
import { Notice } from '../../src/bridge/records/notices';

const status = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  currentVersion: '1.0.0', checked: true, offline: false, latestVersion: '1.1.0', available: true,
  downloadUrl: 'https://downloads.example/tavrel-1.1.0.exe', installable: true, ...over,
});
const state = (over: Partial<UpdateState> = {}): UpdateState => ({ ...INITIAL_UPDATE, phase: 'done', status: status(), ...over });

// A host answering each operation from a queue of results or failures.
function fakeHost(answers: Record<string, unknown[]>) {
  const calls: string[] = [];
  const call = vi.fn(async (op: string) => {
    calls.push(op);
    const next = answers[op]?.shift();
    if (next instanceof Error) throw next;
    return next;
  });
  return { call, calls };
}

describe('checks', () => {
  it.each([
    ['an offline check keeps an available update', state(), { status: status({ offline: true, available: false, latestVersion: '' }) }, (u: UpdateState) => expect(u.status?.latestVersion).toBe('1.1.0')],
    ['an offline check replaces a status without one', state({ status: status({ available: false }) }), { status: status({ offline: true, available: false }) }, (u: UpdateState) => expect(u.status?.offline).toBe(true)],
    ['a failure keeps the status and records the text', state(), { error: 'no route' }, (u: UpdateState) => expect([u.error, u.status?.latestVersion]).toEqual(['no route', '1.1.0'])],
    ['a newer latest version drops a ready one', state({ install: 'ready', readyVersion: '1.1.0' }), { status: status({ latestVersion: '1.2.0' }) }, (u: UpdateState) => expect([u.install, u.readyVersion]).toEqual(['idle', ''])],
    ['a failed install starts over', state({ install: 'failed', installError: 'disk full' }), { status: status() }, (u: UpdateState) => expect([u.install, u.installError]).toEqual(['idle', ''])],
    ['the same version stays ready', state({ install: 'ready', readyVersion: '1.1.0' }), { status: status() }, (u: UpdateState) => expect(u.install).toBe('ready')],
  ])('%s', (_name, before, answer, check) => check(afterCheck(before, answer)));

  it('downloads an installable update at once, and the banner comes back when it is ready', async () => {
    const host = fakeHost({ CheckForAppUpdate: [status()], PrepareAppUpdate: [{ version: '1.1.0' }] });
    const u = new Updates(host.call);
    u.state.value = { ...u.state.value, dismissed: true };
    await u.check();
    expect(host.calls).toEqual(['CheckForAppUpdate', 'PrepareAppUpdate']);
    expect(u.state.value).toMatchObject({ install: 'ready', readyVersion: '1.1.0', dismissed: false });
    expect(bannerText(u.state.value)).toBe('Brannoc Tavrel 1.1.0 is ready to install. You have 1.0.0.');
  });

  it('does not download what cannot be installed here, and offers its address', async () => {
    const host = fakeHost({ CheckForAppUpdate: [status({ installable: false })] });
    const u = new Updates(host.call);
    await u.check();
    expect(host.calls).toEqual(['CheckForAppUpdate']);
    expect(downloadAddress(u.state.value)).toBe('https://downloads.example/tavrel-1.1.0.exe');
    expect(bannerText(u.state.value)).toBe('Brannoc Tavrel 1.1.0 is available. You have 1.0.0.');
  });

  it('a failed download offers the address and logs', async () => {
    const log = vi.fn();
    const host = fakeHost({ CheckForAppUpdate: [status()], PrepareAppUpdate: [new Error('signature mismatch')] });
    const u = new Updates(host.call, log);
    await u.check();
    expect(u.state.value).toMatchObject({ install: 'failed', installError: 'signature mismatch' });
    expect(downloadAddress(u.state.value)).not.toBe('');
    expect(log).toHaveBeenCalledWith('Tavrel could not download its update', expect.any(Error));
  });
});

describe('installing', () => {
  it('refuses while an app is open and installs nothing', async () => {
    const host = fakeHost({});
    const u = new Updates(host.call);
    u.state.value = state({ install: 'ready', readyVersion: '1.1.0' });
    expect(await u.install(true)).toBe(CLOSE_APPS_FIRST);
    expect(host.calls).toEqual([]);
  });
  it('returns to ready with the failure on the error line', async () => {
    const host = fakeHost({ InstallAppUpdate: [new Error('installer would not start')] });
    const u = new Updates(host.call);
    u.state.value = state({ install: 'ready', readyVersion: '1.1.0' });
    expect(await u.install(false)).toBe('installer would not start');
    expect(u.state.value.install).toBe('ready');
  });
});

describe('the panel line', () => {
  it.each([
    [state({ phase: 'checking' }), 'Checking for updates…'],
    [state({ error: 'x' }), 'Updates could not be checked.'],
    [state({ install: 'ready', readyVersion: '1.1.0' }), 'Version 1.1.0 is ready. Restart Tavrel to update.'],
    [state({ install: 'downloading' }), 'Downloading version 1.1.0…'],
    [state({ status: status({ offline: true }) }), "Tavrel can't reach Brannoc right now, so it can't check for updates. It tries again on its own."],
    [state(), 'Version 1.1.0 is available.'],
    [state({ status: status({ available: false }) }), 'Brannoc Tavrel is up to date.'],
    [INITIAL_UPDATE, 'No newer version is published.'],
  ])('%#: %s', (u, want) => expect(panelLine(u)).toBe(want));
});

describe('dismissed notices', () => {
  it('forgets ids of notices no longer listed when another is dismissed', () => {
    const listed = [new Notice({ id: 'b' }), new Notice({ id: 'c' })];
    expect(dismissedAfter(['a', 'b'], 'c', listed)).toEqual(['b', 'c']);
  });
});
