// The remote-access sign-in against a fake Worker and a fake Firebase.
import { describe, expect, it, vi } from 'vitest';
import { RemoteSignIn, TROUBLE, UNREACHABLE, checkStatus, fnv1a36, workerRoute } from '../../src/state/signin';

const NOW = Date.parse('2026-06-15T12:00:00Z');
const iso = (ms: number) => new Date(NOW + ms).toISOString();
const MIN = 60_000;

const bootstrapAnswer = (over: Record<string, unknown> = {}) => ({
  firebaseConfig: { apiKey: 'k', authDomain: 'a.example', projectId: 'p', appId: 'app', federation: { apiKey: 'fk', providerId: 'oidc.brannoc' } },
  bootstrap: { schema: 'tavrel.bootstrap', schemaVersion: 2, environment: { id: 'prod' }, billing: { statusUrl: 'https://billing.example', statusPath: 'tavrel-billing-status' } },
  bootstrapToken: 'bt-1',
  ...over,
});
const statusAnswer = (expiresIn = 30 * MIN, over: Record<string, unknown> = {}) => ({
  accessGrant: 'grant-1',
  registry: { sourcePrefix: 's', gatewayPrefix: 'g', username: 'u', password: 'pw', expiresAt: iso(expiresIn) },
  rtc: { iceServers: [{ urls: 'turn:127.0.0.1:3478', username: 'tu', credential: 'tc' }], expiresAt: iso(expiresIn) },
  planName: 'Studio',
  expiresAt: iso(expiresIn),
  ...over,
});
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

interface Seen {
  url: string;
  headers: Record<string, string>;
  body: unknown;
}

// A Worker whose answers per route come from functions; it records what it got.
function fakeWorld(routes: Record<string, (n: number) => Response | Promise<Response> | Error>, opts: { worker?: string; kovaro?: string; account?: string; storage?: Map<string, string> } = {}) {
  const seen: Seen[] = [];
  const counts: Record<string, number> = {};
  const fetchFn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const route = Object.keys(routes).find((r) => url.includes(r));
    seen.push({ url, headers: { ...(init?.headers as Record<string, string>) }, body: typeof init?.body === 'string' ? init.body : undefined });
    if (!route) throw new TypeError('Failed to fetch');
    counts[route] = (counts[route] ?? 0) + 1;
    const r = await routes[route](counts[route]);
    if (r instanceof Error) throw r;
    return r;
  }) as unknown as typeof fetch;
  const configured: unknown[] = [];
  const call = vi.fn(async (op: string, ...args: unknown[]) => {
    if (op === 'AppVersion') return '1.0.0';
    if (op === 'RavekAccountIDToken') return opts.account ?? '';
    if (op === 'ConfigureTavrelRemoteAccess') {
      configured.push(args[0]);
      return { ready: true };
    }
    throw new Error(`unexpected ${op}`);
  });
  const store = opts.storage ?? new Map<string, string>();
  let now = NOW;
  const sleeps: number[] = [];
  const signIn = new RemoteSignIn({
    fetch: fetchFn,
    call,
    settings: () => ({ tavrelWorkerUrl: opts.worker ?? 'http://127.0.0.1:8787/', kovaroBootstrapUrl: opts.kovaro ?? 'http://127.0.0.1:8788/bootstrap.json' }),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
    now: () => now,
    sleep: async (ms) => {
      sleeps.push(ms);
      now += ms;
    },
    log: () => {},
    onUpdateRequired: vi.fn(),
  });
  return { signIn, seen, counts, configured, call, sleeps, advance: (ms: number) => (now += ms), store, routes: (r: string) => seen.filter((s) => s.url.includes(r)) };
}

const anonymous = () => json(200, { localId: 'l', idToken: 'anon-token', refreshToken: 'r', expiresIn: '3600' });
const standard = (over: Partial<Record<string, (n: number) => Response | Error>> = {}) => ({
  '/bootstrap': () => json(200, bootstrapAnswer()),
  '/status': () => json(200, statusAnswer()),
  'accounts:signUp': anonymous,
  ...over,
});

describe('answers of the Worker and of Firebase', () => {
  // An answer that streams a megabyte and more, in pieces; whether it was cut.
  function endless() {
    let cancelled = false;
    let sent = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(c) {
        sent += 64 * 1024;
        c.enqueue(new Uint8Array(64 * 1024).fill(32));
        if (sent > 8 * 1024 * 1024) c.close();
      },
      cancel() {
        cancelled = true;
      },
    });
    return { response: new Response(body, { status: 200 }), cut: () => cancelled };
  }
  it.each([
    ['the bootstrap', '/bootstrap'],
    ['an anonymous Firebase sign-in', 'accounts:signUp'],
    ['the status', '/status'],
  ])('%s larger than its bound is refused, and its reading stops', async (_, route) => {
    const sent: ReturnType<typeof endless>[] = [];
    const w = fakeWorld(standard({ [route]: () => (sent.push(endless()), sent[sent.length - 1].response) }));
    await expect(w.signIn.signIn()).rejects.toThrow();
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.every((a) => a.cut())).toBe(true);
  });
});

describe('addresses and keys', () => {
  it.each([
    ['http://127.0.0.1:8787', '/bootstrap', 'http://127.0.0.1:8787/bootstrap'],
    ['http://127.0.0.1:8787/base/', '/status', 'http://127.0.0.1:8787/base/status'],
    ['  http://127.0.0.1:8787/a/b//  ', 'bootstrap', 'http://127.0.0.1:8787/a/b/bootstrap'],
  ])('%s + %s', (w, r, want) => expect(workerRoute(w, r)).toBe(want));
  it('refuses a blank Worker URL', () => expect(() => workerRoute(' / ', 'status')).toThrow('Tavrel Worker URL is required.'));
  it('hashes with 32-bit FNV-1a in base 36', () => {
    expect(fnv1a36('')).toBe((2166136261).toString(36));
    expect(fnv1a36('a')).toBe((0xe40c292c).toString(36));
  });
});

describe('the sign-in routine', () => {
  it('asks nothing when the Kovaro address is blank', async () => {
    const w = fakeWorld(standard(), { kovaro: '  ' });
    expect(await w.signIn.signIn()).toBe('');
    expect(w.seen).toEqual([]);
  });

  it('hands the service the access, with the routes under the Worker path', async () => {
    const w = fakeWorld(standard(), { worker: 'http://127.0.0.1:8787/tavrel/' });
    expect(await w.signIn.signIn()).toBe('Studio');
    expect(w.routes('/bootstrap')[0].url).toBe('http://127.0.0.1:8787/tavrel/bootstrap');
    expect(JSON.parse(w.routes('/bootstrap')[0].body as string)).toEqual({ kovaroBootstrapUrl: 'http://127.0.0.1:8788/bootstrap.json', tavrelVersion: '1.0.0', tavrelCommit: 'desktop-app' });
    const status = w.routes('/status')[0];
    expect(status.headers).toMatchObject({ Authorization: 'Bearer anon-token', 'X-Tavrel-Bootstrap': 'bt-1' });
    expect(status.headers['X-Tavrel-Access-Grant']).toBeUndefined();
    expect(w.configured).toHaveLength(1);
    expect(w.configured[0]).toMatchObject({
      firebaseIdToken: 'anon-token', bootstrapToken: 'bt-1', accessGrant: 'grant-1', billingStatusPath: 'tavrel-billing-status',
      turnConfig: JSON.stringify({ iceServers: [{ urls: ['turn:127.0.0.1:3478'], username: 'tu', credential: 'tc' }] }),
    });
  });

  it('shares one check between two callers at once', async () => {
    const w = fakeWorld(standard());
    await Promise.all([w.signIn.signIn(), w.signIn.signIn()]);
    expect([w.counts['/bootstrap'], w.counts['/status']]).toEqual([1, 1]);
    expect(w.configured).toHaveLength(2);
  });

  it('reuses an access within the launch margin, and the timer renews it three minutes ahead', async () => {
    const w = fakeWorld(standard({ '/status': () => json(200, statusAnswer(5 * MIN)) }));
    await w.signIn.signIn();
    w.advance(150_000);
    await w.signIn.signIn();
    expect(w.counts['/status']).toBe(1);
    await w.signIn.signIn(180_000);
    expect(w.counts['/status']).toBe(2);
    // The renewal carries the grant it had.
    expect(w.routes('/status')[1].headers['X-Tavrel-Access-Grant']).toBe('grant-1');
  });

  it('checks again at once after a status without an end', async () => {
    const w = fakeWorld(standard({ '/status': () => json(200, statusAnswer(30 * MIN, { expiresAt: undefined })) }));
    await w.signIn.signIn();
    await w.signIn.signIn();
    expect(w.counts['/status']).toBe(2);
  });

  it.each([
    [9, 2],
    [11, 1],
  ])('a bootstrap ending in %i minutes gives %i bootstrap requests for two checks', async (minutes, want) => {
    const w = fakeWorld(standard({
      '/bootstrap': () => json(200, bootstrapAnswer({ bootstrapExpiresAt: (NOW + minutes * MIN) / 1000 })),
      '/status': () => json(200, statusAnswer(0)),
    }));
    await w.signIn.signIn();
    await w.signIn.signIn();
    expect(w.counts['/bootstrap']).toBe(want);
  });

  it('a reused bootstrap refused as stale is fetched once more, and the status asked again without a grant', async () => {
    const w = fakeWorld(standard({
      '/bootstrap': () => json(200, bootstrapAnswer({ bootstrapExpiresAt: (NOW + 60 * MIN) / 1000 })),
      '/status': (n) => (n === 2 ? json(401, { error: { code: 'bootstrap_token_mismatch', message: 'stale' } }) : json(200, statusAnswer(2 * MIN))),
    }));
    await w.signIn.signIn();
    await w.signIn.signIn(180_000);
    expect([w.counts['/bootstrap'], w.counts['/status']]).toEqual([2, 3]);
    expect(w.routes('/status')[1].headers['X-Tavrel-Access-Grant']).toBe('grant-1');
    expect(w.routes('/status')[2].headers['X-Tavrel-Access-Grant']).toBeUndefined();
  });

  it('the account panel reads the bootstrap afresh each time, never from the cache', async () => {
    const w = fakeWorld(standard({ '/bootstrap': () => json(200, bootstrapAnswer({ bootstrapExpiresAt: (NOW + 60 * MIN) / 1000 })) }));
    await w.signIn.signIn();
    await w.signIn.accountBootstrap('1.0.0');
    await w.signIn.accountBootstrap('1.0.0');
    expect(w.counts['/bootstrap']).toBe(3);
  });

  it('federates the account once per check, also when a stale bootstrap is fetched again', async () => {
    const w = fakeWorld(
      standard({
        '/bootstrap': () => json(200, bootstrapAnswer({ bootstrapExpiresAt: (NOW + 60 * MIN) / 1000 })),
        '/status': (n) => (n === 2 ? json(401, { error: { code: 'invalid_bootstrap_token' } }) : json(200, statusAnswer(2 * MIN))),
        'accounts:signInWithIdp': () => json(200, { localId: 'l', idToken: 'federated' }),
      }),
      { account: 'account-token' },
    );
    await w.signIn.signIn();
    await w.signIn.signIn(180_000);
    expect([w.counts['/bootstrap'], w.counts['/status'], w.counts['accounts:signInWithIdp']]).toEqual([2, 3, 2]);
    expect(w.routes('/status')[2].headers.Authorization).toBe('Bearer account-token');
  });

  // The failures, attempt by attempt: "server" a 503, "net" a failed fetch.
  it.each([
    [['server', 'net', 'net', 'net', 'net'], UNREACHABLE, 5],
    [['net', 'net', 'net', 'net', 'server'], TROUBLE, 5],
    [['net', 'server', 'net', 'server'], TROUBLE, 4],
  ])('ends with the words of the failure that ended it: %j', async (failures, words, attempts) => {
    const w = fakeWorld(standard({ '/bootstrap': (n) => (failures[n - 1] === 'server' ? json(503, { error: 'busy' }) : new TypeError('Failed to fetch')) }));
    await expect(w.signIn.signIn()).rejects.toThrow(words);
    expect(w.counts['/bootstrap']).toBe(attempts);
  });

  it('stops at the second server trouble with the "having trouble" words', async () => {
    const w = fakeWorld(standard({ '/bootstrap': () => json(503, { error: 'busy' }) }));
    await expect(w.signIn.signIn()).rejects.toThrow(TROUBLE);
    expect(w.counts['/bootstrap']).toBe(2);
    expect(w.sleeps).toEqual([2000]);
  });

  it('waits 2, 4, 8 and 16 seconds through four network failures, then succeeds', async () => {
    const w = fakeWorld(standard({ '/bootstrap': (n) => (n <= 4 ? new TypeError('Failed to fetch') : json(200, bootstrapAnswer())) }));
    expect(await w.signIn.signIn()).toBe('Studio');
    expect(w.sleeps).toEqual([2000, 4000, 8000, 16000]);
  });

  it('gives up after five network failures with the "couldn\'t reach" words', async () => {
    const w = fakeWorld(standard({ '/bootstrap': () => new TypeError('NetworkError when attempting to fetch resource.') }));
    await expect(w.signIn.signIn()).rejects.toThrow(UNREACHABLE);
    expect(w.counts['/bootstrap']).toBe(5);
  });

  it('an update-required answer names the minimum version and records it', async () => {
    const w = fakeWorld(standard({ '/bootstrap': () => json(426, { error: { code: 'tavrel_update_required', details: { minimumVersion: '2.0.0' } } }) }));
    await expect(w.signIn.signIn()).rejects.toThrow('This version of Brannoc Tavrel is no longer supported. Update to 2.0.0 or later.');
    expect(w.counts['/bootstrap']).toBe(1);
  });

  it.each([
    [json(403, { error: { code: 'access_denied', details: { reason: 'plan ended' } } }), /refused.*plan ended/],
    [json(200, { accessGrant: 'g' }), /missing registry access/],
    [json(200, 'not an object'), /must be an object/],
  ])('a status answer %# fails without retrying', async (answer, message) => {
    const w = fakeWorld(standard({ '/status': () => answer.clone() }));
    await expect(w.signIn.signIn()).rejects.toThrow(message);
    expect(w.counts['/status']).toBe(1);
  });

  it('refreshes a stored anonymous session with 50 seconds left', async () => {
    const storage = new Map<string, string>();
    const key = RemoteSignIn.sessionKey({ apiKey: 'k', authDomain: '', projectId: 'p', appId: 'app', tenantId: '', federation: { apiKey: '', providerId: '', tenantId: '' } });
    storage.set(key, JSON.stringify({ localId: 'l', idToken: 'old', refreshToken: 'r0', expiresAtMs: NOW + 50_000 }));
    const w = fakeWorld(standard({ '/token': () => json(200, { user_id: 'l', id_token: 'fresh', refresh_token: 'r1', expires_in: '3600' }) }), { storage });
    await w.signIn.signIn();
    expect(w.counts['accounts:signUp']).toBeUndefined();
    expect(w.routes('/status')[0].headers.Authorization).toBe('Bearer fresh');
    expect(JSON.parse(storage.get(key)!)).toMatchObject({ idToken: 'fresh', refreshToken: 'r1', expiresAtMs: NOW + 3_600_000 });
  });

  it('sends the account\'s own token after federation, and fails a federation that needs confirmation', async () => {
    const ok = fakeWorld(standard({ 'accounts:signInWithIdp': () => json(200, { localId: 'l', idToken: 'federated' }) }), { account: 'account-token' });
    await ok.signIn.signIn();
    expect(ok.routes('/status')[0].headers.Authorization).toBe('Bearer account-token');
    const no = fakeWorld(standard({ 'accounts:signInWithIdp': () => json(200, { needConfirmation: true, localId: 'l', idToken: 'x' }) }), { account: 'account-token' });
    await expect(no.signIn.signIn()).rejects.toThrow('Firebase identity federation did not complete sign-in.');
  });

  it('fails when the service reports its AI bridge not ready', async () => {
    const w = fakeWorld(standard());
    w.call.mockImplementation(async (op: string) => (op === 'AppVersion' ? '1.0.0' : op === 'RavekAccountIDToken' ? '' : { ready: false, userMessage: 'The AI bridge did not start.' }));
    await expect(w.signIn.signIn()).rejects.toThrow('The AI bridge did not start.');
  });
});

describe('status checks', () => {
  const base = statusAnswer();
  it.each([
    [{ rtc: { iceServers: [{ urls: 'stun:127.0.0.1' }], expiresAt: iso(0) } }, 'RTC access has no credentialed TURN relay.'],
    [{ rtc: { iceServers: [{ urls: 'http://x', username: 'a', credential: 'b' }], expiresAt: iso(0) } }, 'rtc.iceServers[0].urls contains an invalid RTC URL.'],
    [{ rtc: { iceServers: [{ urls: 'turn:x', username: 'a' }], expiresAt: iso(0) } }, 'rtc.iceServers[0] has incomplete credentials.'],
    [{ rtc: { iceServers: [{ urls: [] }], expiresAt: iso(0) } }, 'rtc.iceServers[0].urls is invalid.'],
    [{ registry: { ...base.registry, expiresAt: 'soon' } }, 'registry.expiresAt must be an ISO timestamp.'],
    [{ registry: { ...base.registry, password: ' ' } }, 'Tavrel remote bootstrap response is missing registry.password.'],
  ])('%#: %s', (over, message) => expect(() => checkStatus({ ...base, ...over })).toThrow(message));
});
