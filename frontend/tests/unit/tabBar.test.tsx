import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';

vi.mock('../../src/state/launch/sequence', async (original) => {
  const real = await original<typeof import('../../src/state/launch/sequence')>();
  return { ...real, launch: vi.fn(async () => {}) };
});
vi.mock('../../src/state/launch/cancel', async (original) => {
  const real = await original<typeof import('../../src/state/launch/cancel')>();
  return { ...real, cancelLaunch: vi.fn() };
});

import { setHost } from '../../src/bridge/transport';
import { Handle } from '../../src/bridge/records/session';
import { AppState } from '../../src/bridge/records/service';
import { OpenTab } from '../../src/bridge/records/app';
import { cancelLaunch } from '../../src/state/launch/cancel';
import { idleLaunch, launchState } from '../../src/state/launch/state';
import { appState, view } from '../../src/state/store';
import { TabBar } from '../../src/shell/TabBar';
import { openTabs } from '../../src/shell/openTabs';
import { runningSessions, shownSessionId } from '../../src/state/sessions';
import { appTabs, closeTab, currentTabKey } from '../../src/state/tabs';

let stopAnswer: (v: unknown) => void = () => {};
const stops: string[] = [];

const handle = (id: string, project: string, extra: Record<string, unknown> = {}) =>
  new Handle({ sessionId: id, projectId: project, capsuleId: 'krita', workspaceUrl: `http://127.0.0.1:4100/${id}`, ...extra });

beforeEach(() => {
  stops.length = 0;
  setHost({
    kind: 'bridge',
    async call(op, args) {
      if (op === 'StopSession') {
        stops.push(String(args[0]));
        return { ok: true, result: await new Promise((r) => (stopAnswer = r)) };
      }
      return { ok: true, result: op === 'ListFiles' ? [] : {} };
    },
  });
  appState.value = new AppState({
    projects: [{ id: 'p1', name: 'Poster', capsuleId: 'krita' }, { id: 'p2', name: 'Song', capsuleId: 'krita' }],
    catalog: { capsules: [{ id: 'krita', appId: 'krita', displayName: 'Krita' }] },
  });
  launchState.value = idleLaunch();
  view.value = 'workspace';
});

afterEach(() => {
  cleanup();
  runningSessions.value = [];
  shownSessionId.value = '';
});

describe('the tab bar', () => {
  it("grows the launching tab's foot bar with the download's fraction", async () => {
    const { appMeasures } = await import('../../src/state/launch/measures');
    launchState.value = { ...idleLaunch(), active: true, phase: 'downloading-workspace', launchId: 'launch_1_abc', projectId: 'p1', capsuleId: 'krita', startedAt: Date.now() };
    appMeasures.value = new Map([['krita', { doneBytes: 50, totalBytes: 100 } as never]]);
    render(<TabBar />);
    // One stage done of four, and half of the download: 1.5 / 4.
    const bar = document.querySelector('.tab-progress') as HTMLElement;
    expect(bar.style.width).toBe('38%');
    appMeasures.value = new Map();
    launchState.value = idleLaunch();
  });

  it('shows "Saving…" on a tab that saves on close until its stop returns, asking nothing', async () => {
    runningSessions.value = [handle('s1', 'p1', { savesOnClose: true })];
    shownSessionId.value = 's1';
    render(<TabBar />);
    expect(screen.getByRole('tab', { name: /Poster/ }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Close Poster' }));
    await screen.findByText('Saving…');
    expect(screen.queryByRole('button', { name: 'Close Poster' })).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(stops).toEqual(['s1']);
    stopAnswer({ keptWork: true });
    await waitFor(() => expect(screen.queryByRole('tab', { name: /Poster/ })).toBeNull());
  });

  it('offers "Send a file to…" only with another app open', async () => {
    runningSessions.value = [handle('s1', 'p1')];
    const { rerender } = render(<TabBar />);
    fireEvent.click(screen.getByRole('button', { name: 'Poster actions' }));
    const send = screen.getByRole('menuitem', { name: 'Send a file to…' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    expect(send.title).toBe('Open another app to send it a file');
    expect(screen.getByRole('menuitem', { name: 'Close…' })).toBeTruthy();
    fireEvent.keyDown(send, { key: 'Escape' });
    runningSessions.value = [handle('s1', 'p1'), handle('s2', 'p2')];
    rerender(<TabBar />);
    fireEvent.click(screen.getByRole('button', { name: 'Poster actions' }));
    expect((screen.getByRole('menuitem', { name: 'Send a file to…' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('has a tab for a launch whose session is not listed yet, and closing it cancels the launch', async () => {
    runningSessions.value = [handle('s1', 'p1')];
    launchState.value = { ...idleLaunch(), active: true, launchId: 'l7', projectId: 'p2', capsuleId: 'krita', phase: 'downloading-workspace' };
    expect(appTabs.value.map((t) => t.key)).toEqual(['s1', 'launch:l7']);
    expect(currentTabKey.value).toBe('launch:l7'); // no app shown yet
    shownSessionId.value = 's1';
    expect(currentTabKey.value).toBe('s1');
    const reported = openTabs(appTabs.value.filter((t) => t.kind === 'session'), appTabs.value.find((t) => t.kind === 'launch'), currentTabKey.value);
    expect(reported.map((t) => [t.key, t.title, t.current])).toEqual([
      ['tavrel', 'Tavrel', false],
      ['s1', 'Poster \u2014 Krita', true],
      ['launch:l7', 'Song \u2014 Krita', false],
    ]);
    expect(reported[0]).toBeInstanceOf(OpenTab);
    render(<TabBar />);
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Tavrel', 'Poster', 'Song']);
    await closeTab('launch:l7');
    expect(cancelLaunch).toHaveBeenCalled();
  });
});
