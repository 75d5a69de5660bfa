import { describe, expect, it, vi } from 'vitest';
import { bridgeHost, bridgeToken, call, CallError, setHost, windowHost } from '../../src/bridge/transport';
import { EventStreamParser } from '../../src/bridge/events';
import { AppState } from '../../src/bridge/records/service';
import { Project } from '../../src/bridge/records/project';
import { FileTransfer } from '../../src/bridge/records/session';
import { mapOf } from '../../src/bridge/records/record';
import { TabReporter, openTabs } from '../../src/shell/openTabs';

describe('transport', () => {
  it('reads the token from the fragment', () => {
    expect(bridgeToken('#bridge=abc123')).toBe('abc123');
    expect(bridgeToken('#other=1&bridge=t')).toBe('t');
    expect(bridgeToken('')).toBe('');
  });

  it('posts the arguments to the bridge with the token, and unwraps the answer', async () => {
    const fetchImpl = vi.fn(async (_url: string, _init?: RequestInit) => new Response(JSON.stringify({ ok: true, result: { id: 'p1' } })));
    setHost(bridgeHost('tok', '', fetchImpl as unknown as typeof fetch));
    expect(await call('RenameProject', 'p1', 'Poster')).toEqual({ id: 'p1' });
    const [url, init] = fetchImpl.mock.calls[0];
    expect(url).toBe('/__tavrel/call/RenameProject');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(init?.body).toBe('["p1","Poster"]');
  });

  it.each([
    [new Response(JSON.stringify({ ok: false, error: 'unknown project: p9' })), 'unknown project: p9'],
    [new Response('', { status: 401 }), "The page's access to Tavrel was refused. Open Tavrel's address again."],
    [new Response('not json'), 'Tavrel answered in a form the page cannot read.'],
  ])('rejects with the message of %#', async (response, message) => {
    setHost(bridgeHost('tok', '', (async () => response) as unknown as typeof fetch));
    const failure = (await call('GetProject', 'p9').catch((e: unknown) => e)) as CallError;
    expect(failure).toBeInstanceOf(CallError);
    expect(failure.message).toBe(message);
  });

  it('sends a call again when its connection failed, and says Tavrel is not answering after the last try', async () => {
    let failures = 1;
    const fetchImpl = vi.fn(async () => {
      if (failures-- > 0) throw new TypeError('Failed to fetch');
      return new Response(JSON.stringify({ ok: true, result: 3 }));
    });
    setHost(bridgeHost('tok', '', fetchImpl as unknown as typeof fetch, [0, 0]));
    expect(await call('CountProjects')).toBe(3);
    expect(fetchImpl).toHaveBeenCalledTimes(2);

    failures = 9;
    fetchImpl.mockClear();
    const failure = (await call('CountProjects').catch((e: unknown) => e)) as CallError;
    expect(failure.message).toBe('Tavrel is not answering. Is it still running?');
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    setHost(undefined);
  });

  it('sends the window its operation, arguments and secret', async () => {
    const postMessage = vi.fn(async () => ({ ok: true, result: 'v1.2.3' }));
    setHost(windowHost({ postMessage }, 's3cret'));
    expect(await call('AppVersion')).toBe('v1.2.3');
    expect(postMessage).toHaveBeenCalledWith({ op: 'AppVersion', args: [], secret: 's3cret' });
    setHost(undefined);
  });
});

describe('event stream', () => {
  it('delivers whole events across chunks and drops payloads that are not JSON', () => {
    const got: [string, unknown][] = [];
    const p = new EventStreamParser((n, v) => got.push([n, v]));
    p.push('event: tavrel:desktop-open\r\n\r\n: keep-alive\n\nevent: tavrel:session-health\nda');
    p.push('ta: {"sessionId":"s1"}\n\nevent: tavrel:ai-service-notice\ndata: {broken\n\n');
    expect(got).toEqual([
      ['tavrel:desktop-open', undefined],
      ['tavrel:session-health', { sessionId: 's1' }],
    ]);
  });
});

describe('records', () => {
  it('copy every key and build nested records as their classes', () => {
    const state = new AppState(
      JSON.stringify({
        catalog: { capsules: [{ id: 'gimp-2', appId: 'gimp', displayName: 'GIMP', fileTypes: ['.xcf'] }] },
        projects: [{ id: 'p1', name: 'Poster', sessions: [{ sessionId: 's1', capsulePackage: { available: true } }], extra: 5 }],
        settings: { appearance: 'system', welcomeDone: true },
        activeSessions: [{ sessionId: 's1', projectId: 'p1' }],
        futureKey: 'kept',
      }),
    );
    expect(state.futureKey).toBe('kept');
    expect(state.catalog.capsules[0].name).toBe('GIMP');
    expect(state.projects[0]).toBeInstanceOf(Project);
    expect(state.projects[0].extra).toBe(5);
    expect(state.projects[0].sessions[0].capsulePackage?.available).toBe(true);
    expect(state.settings.appearance).toBe('system');
    expect(state.runtimeStatus).toEqual([]);
    expect(new FileTransfer({ nameTaken: { name: 'a' } }).nameTaken?.keepBothName).toBe('');
    expect(mapOf(Project, { a: { name: 'A' } }).a.name).toBe('A');
  });

  it('take nothing from a value that is not a record', () => {
    expect(new Project('not json').id).toBe('');
    expect(new Project([1, 2]).sessions).toEqual([]);
    expect(Object.prototype.hasOwnProperty.call(new Project(JSON.parse('{"__proto__":{"x":1}}')), 'x')).toBe(false);
  });
});

describe('open tabs', () => {
  it('lists the home tab first and reports only changes', async () => {
    const sent: unknown[] = [];
    const r = new TabReporter(async (t) => void sent.push(JSON.parse(JSON.stringify(t))));
    const tabs = openTabs([{ key: 's1', projectName: 'Poster', appName: 'Krita' }], undefined, 's1');
    r.report(tabs);
    r.report(openTabs([{ key: 's1', projectName: 'Poster', appName: 'Krita' }], undefined, 's1'));
    r.report(openTabs([{ key: 's1', projectName: 'Poster', appName: 'Krita' }], undefined, 'tavrel'));
    expect(sent).toEqual([
      [
        { key: 'tavrel', title: 'Tavrel', app: false, current: false },
        { key: 's1', title: 'Poster \u2014 Krita', app: true, current: true },
      ],
      [
        { key: 'tavrel', title: 'Tavrel', app: false, current: true },
        { key: 's1', title: 'Poster \u2014 Krita', app: true, current: false },
      ],
    ]);
  });
});

import { aiNoticeLine, desktopSaveLine, normaliseHealth } from '../../src/state/pageEvents';

describe('page events', () => {
  it.each([
    [{ projectId: 'p', file: 'a.kra', outcome: 'saved' }, undefined],
    [{ projectId: 'p', file: 'a.kra', outcome: 'kept-both', keptAs: 'a (Tavrel).kra' }, { kind: 'notice', text: 'a.kra changed outside Tavrel, so Tavrel kept both: its version is "a (Tavrel).kra", beside it, and Tavrel saves there from now on.' }],
    [{ projectId: 'p', file: 'a.kra', outcome: 'failed' }, { kind: 'error', text: "Tavrel couldn't save into a.kra: unknown error. Your changes are kept in the project." }],
    [{ projectId: 7, file: 'a.kra', outcome: 'failed' }, undefined],
  ])('desktop save %o', (payload, line) => {
    expect(desktopSaveLine(payload)).toEqual(line);
  });

  it('drops blank AI notices and health without a session', () => {
    expect(aiNoticeLine({ message: '  ' })).toBeUndefined();
    expect(aiNoticeLine({ message: 'Out of units' })).toEqual({ kind: 'error', text: 'Out of units' });
    expect(normaliseHealth({ appState: 'ready' })).toBeUndefined();
    const h = normaliseHealth({ sessionId: 's1', hostActions: ['restart', 3] });
    expect([h?.sinceMs, h?.softOffer, h?.endReason, h?.hostActions]).toEqual([0, false, '', ['restart']]);
  });
});

import { CapsuleStatus } from '../../src/bridge/records/runner';

describe('runner records', () => {
  it('keep the common answer and their own fields', () => {
    const c = new CapsuleStatus({ provider: 'managed', state: 'missing', capsuleId: 'gimp-2', available: true, extra: 1 });
    expect([c.provider, c.state, c.capsuleId, c.available, c.userMessage, c.extra]).toEqual(['managed', 'missing', 'gimp-2', true, '', 1]);
  });
});
