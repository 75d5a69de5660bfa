// Remote access from the page: the Worker's bootstrap, a Firebase ID token
// (the Brannoc account's, else an anonymous one), the Worker's status, and
// the access handed to Tavrel through ConfigureTavrelRemoteAccess. Answers
// are kept in memory so that most calls make no request.

export const REQUEST_LIMIT_MS = 25_000;
export const MIN_MARGIN_MS = 60_000;
export const BOOTSTRAP_REUSE_MS = 10 * 60_000;
export const RETRY_WAITS_MS = [2000, 4000, 8000, 16000];
// Configuration values: where Firebase Authentication answers, and the
// maker's web domains a work network may need to allow.
export const IDENTITY_TOOLKIT = 'https://identitytoolkit.googleapis.com/v1';
export const SECURE_TOKEN = 'https://securetoken.googleapis.com/v1';
export const MAKER_DOMAINS = ['brannoc.com', 'tavrel.brannoc.com'];

export const UNREACHABLE = `Tavrel couldn't reach Brannoc. Check this computer's internet connection, then choose Retry. On a work or school network, IT may need to allow ${MAKER_DOMAINS.join(' and ')}.`;
export const TROUBLE = 'Brannoc is having trouble answering right now. Wait a moment, then choose Retry.';
const STALE_CODES = new Set(['invalid_bootstrap_token', 'bootstrap_token_mismatch', 'invalid_bootstrap']);

export type FailureKind = 'plain' | 'server' | 'network' | 'stale-bootstrap' | 'refused' | 'update-required';

// The most of an answer of the Worker or of Firebase the page reads; their
// answers are small documents, so more is a fault, not something to keep.
export const ANSWER_LIMIT_BYTES = 1024 * 1024;

// An answer's text, read up to `limit` bytes; a longer one is refused and
// its reading stopped.
export async function readCapped(r: Response, limit: number, label: string): Promise<string> {
  const tooLong = () => new RemoteError(`${label} answered with more than ${Math.round(limit / 1024)} KB.`, 'server');
  if (!r.body) {
    const text = await r.text();
    if (new TextEncoder().encode(text).length > limit) throw tooLong();
    return text;
  }
  const reader = r.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      await reader.cancel().catch(() => undefined);
      throw tooLong();
    }
    parts.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return new TextDecoder().decode(all);
}

export class RemoteError extends Error {
  constructor(
    message: string,
    readonly kind: FailureKind = 'plain',
    readonly extra: { code?: string; reason?: string; minimumVersion?: string } = {},
  ) {
    super(message);
    this.name = 'RemoteError';
  }
}

export function isNetworkFailure(e: unknown): boolean {
  if (e instanceof RemoteError) return e.kind === 'server' || e.kind === 'network';
  const msg = e instanceof Error ? e.message : String(e);
  const code = (e as { code?: unknown })?.code;
  return /Failed to fetch|Load failed|NetworkError/i.test(msg) || code === 'auth/network-request-failed';
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

// The detail of a failing answer.
export function failureDetail(body: unknown): string {
  const b = isObj(body) ? body : {};
  const err = b.error;
  const e = isObj(err) ? err : {};
  return str(e.message) || str(b.message) || (typeof err === 'string' ? err.trim() : '') || str(e.code) || 'request failed.';
}

// "https://w.example/base/" and "status" give "https://w.example/base/status".
export function workerRoute(workerUrl: string, route: string): string {
  const base = workerUrl.trim().replace(/\/+$/, '');
  if (!base) throw new RemoteError('Tavrel Worker URL is required.');
  return new URL(route.replace(/^\//, ''), `${base}/`).toString();
}

// 32-bit FNV-1a over UTF-16 code units, in base 36.
export function fnv1a36(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36);
}

// ---- The checked answers ----

export interface FirebaseConfig {
  apiKey: string;
  authDomain: string;
  projectId: string;
  appId: string;
  tenantId: string;
  federation: { apiKey: string; providerId: string; tenantId: string };
}

export interface Bootstrap {
  firebaseConfig: FirebaseConfig;
  bootstrap: Obj;
  bootstrapToken: string;
  bootstrapExpiresAt?: number;
  billing: { statusUrl: string; statusPath: string };
  sessionTools?: { url: string; openPath: string; closePath: string };
  signIn?: { pageUrl: string; exchangeUrl: string; exchangePath: string };
}

// Whether two bootstraps name the same Firebase project and federation, so
// that an ID token got for one serves the other.
const sameFirebase = (a: FirebaseConfig, b: FirebaseConfig) =>
  JSON.stringify([a.apiKey, a.projectId, a.appId, a.tenantId, a.federation]) ===
  JSON.stringify([b.apiKey, b.projectId, b.appId, b.tenantId, b.federation]);

const missing = (path: string) => new RemoteError(`Tavrel remote bootstrap response is missing ${path}.`);

function need(o: Obj, key: string, path: string): string {
  const v = str(o[key]);
  if (!v) throw missing(path);
  return v;
}

function allThree<K extends string>(v: unknown, keys: K[]): Record<K, string> | undefined {
  if (!isObj(v)) return undefined;
  const out = {} as Record<K, string>;
  for (const k of keys) {
    out[k] = str(v[k]);
    if (!out[k]) return undefined;
  }
  return out;
}

export function checkBootstrap(answer: unknown): Bootstrap {
  if (!isObj(answer)) throw new RemoteError('Tavrel remote bootstrap response must be an object.');
  const fc = answer.firebaseConfig;
  if (!isObj(fc)) throw new RemoteError('Tavrel remote bootstrap response is missing firebaseConfig.');
  const firebase = {
    apiKey: need(fc, 'apiKey', 'firebaseConfig.apiKey'),
    authDomain: need(fc, 'authDomain', 'firebaseConfig.authDomain'),
    projectId: need(fc, 'projectId', 'firebaseConfig.projectId'),
    appId: need(fc, 'appId', 'firebaseConfig.appId'),
    tenantId: str(fc.tenantId),
  };
  const fed = fc.federation;
  if (!isObj(fed)) throw new RemoteError('Tavrel remote bootstrap response is missing firebaseConfig.federation.');
  const federation = {
    apiKey: need(fed, 'apiKey', 'firebaseConfig.federation.apiKey'),
    providerId: need(fed, 'providerId', 'firebaseConfig.federation.providerId'),
    tenantId: str(fed.tenantId),
  };
  if (!federation.providerId.startsWith('oidc.')) throw new RemoteError('firebaseConfig.federation.providerId must be an OIDC provider.');
  const b = answer.bootstrap;
  const env = isObj(b) ? b.environment : undefined;
  const billing = isObj(b) ? b.billing : undefined;
  if (!isObj(b) || b.schema !== 'tavrel.bootstrap' || b.schemaVersion !== 2) {
    throw new RemoteError('Tavrel remote bootstrap response is missing a valid version 2 bootstrap.');
  }
  if (!isObj(env) || !str(env.id)) throw missing('bootstrap.environment.id');
  if (!isObj(billing)) throw missing('bootstrap.billing.statusUrl');
  const statusUrl = need(billing, 'statusUrl', 'bootstrap.billing.statusUrl');
  const statusPath = need(billing, 'statusPath', 'bootstrap.billing.statusPath');
  if (!/^[a-z0-9-]+-billing-status$/.test(statusPath)) throw missing('bootstrap.billing.statusPath');
  const token = str(answer.bootstrapToken);
  if (!token) throw new RemoteError('Tavrel remote bootstrap response is missing bootstrapToken.');
  const exp = answer.bootstrapExpiresAt;
  return {
    firebaseConfig: { ...firebase, federation },
    bootstrap: b,
    bootstrapToken: token,
    ...(typeof exp === 'number' && Number.isFinite(exp) && exp > 0 ? { bootstrapExpiresAt: exp } : {}),
    billing: { statusUrl, statusPath },
    sessionTools: allThree(b.sessionTools, ['url', 'openPath', 'closePath']),
    signIn: allThree(b.signIn, ['pageUrl', 'exchangeUrl', 'exchangePath']),
  };
}

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export interface StatusAnswer {
  accessGrant: string;
  registry: { sourcePrefix: string; gatewayPrefix: string; username: string; password: string; expiresAt: string };
  iceServers: IceServer[];
  rtcExpiresAt: string;
  planName: string;
  expiresAt: string;
}

const isDate = (s: string) => s !== '' && Number.isFinite(Date.parse(s));

export function checkStatus(answer: unknown): StatusAnswer {
  if (!isObj(answer)) throw new RemoteError('Tavrel remote status response must be an object.');
  const grant = str(answer.accessGrant);
  if (!grant) throw new RemoteError('Tavrel remote status response is missing accessGrant.');
  const r = answer.registry;
  if (!isObj(r)) throw new RemoteError('Tavrel remote status response is missing registry access.');
  const registry = {
    sourcePrefix: need(r, 'sourcePrefix', 'registry.sourcePrefix'),
    gatewayPrefix: need(r, 'gatewayPrefix', 'registry.gatewayPrefix'),
    username: need(r, 'username', 'registry.username'),
    password: need(r, 'password', 'registry.password'),
    expiresAt: need(r, 'expiresAt', 'registry.expiresAt'),
  };
  if (!isDate(registry.expiresAt)) throw new RemoteError('Tavrel remote status registry.expiresAt must be an ISO timestamp.');
  const rtc = answer.rtc;
  if (!isObj(rtc) || !Array.isArray(rtc.iceServers)) throw new RemoteError('Tavrel remote status response is missing RTC access.');
  const iceServers = rtc.iceServers.map((entry, n): IceServer => {
    const at = `Tavrel remote status rtc.iceServers[${n}]`;
    if (!isObj(entry)) throw new RemoteError(`${at} must be an object.`);
    const raw = typeof entry.urls === 'string' ? [entry.urls] : entry.urls;
    if (!Array.isArray(raw) || raw.length < 1 || raw.length > 16 || raw.some((u) => typeof u !== 'string')) throw new RemoteError(`${at}.urls is invalid.`);
    const urls = (raw as string[]).map((u) => u.trim());
    if (urls.some((u) => !u || !/^(stun|turn|turns):/.test(u))) throw new RemoteError(`${at}.urls contains an invalid RTC URL.`);
    const username = str(entry.username);
    const credential = str(entry.credential);
    if (!!username !== !!credential) throw new RemoteError(`${at} has incomplete credentials.`);
    return username ? { urls, username, credential } : { urls };
  });
  if (!iceServers.some((s) => s.username && s.urls.some((u) => /^turns?:/.test(u)))) {
    throw new RemoteError('Tavrel remote status RTC access has no credentialed TURN relay.');
  }
  const rtcExpiresAt = need(rtc, 'expiresAt', 'rtc.expiresAt');
  if (!isDate(rtcExpiresAt)) throw new RemoteError('Tavrel remote status rtc.expiresAt must be an ISO timestamp.');
  return { accessGrant: grant, registry, iceServers, rtcExpiresAt, planName: str(answer.planName), expiresAt: str(answer.expiresAt) };
}

// ---- The routine ----

export interface RemoteAccess {
  firebaseIdToken: string;
  bootstrapToken: string;
  accessGrant: string;
  registry: StatusAnswer['registry'];
  turnConfig: string;
  turnExpiresAt: string;
  sessionTools?: Bootstrap['sessionTools'];
  billingStatusUrl: string;
  billingStatusPath: string;
}

export interface SignInDeps {
  fetch: typeof fetch;
  call: (op: string, ...args: unknown[]) => Promise<unknown>;
  settings: () => { tavrelWorkerUrl?: unknown; kovaroBootstrapUrl?: unknown } | undefined;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  log?: (text: string) => void;
  // Records a minimum version the server asked for (the update banner).
  onUpdateRequired?: (minimumVersion: string) => void;
}

interface CheckResult {
  configured: boolean;
  access?: RemoteAccess;
  expiresAt: string;
  planName: string;
}

export class RemoteSignIn {
  private bootstrapCache?: { key: string; answer: Bootstrap; end: number };
  private bootstrapInFlight?: { key: string; promise: Promise<Bootstrap> };
  private accessCache?: { key: string; access: RemoteAccess; expiresAt: string; planName: string; end: number };
  private inFlight?: { key: string; promise: Promise<CheckResult> };
  private memory = new Map<string, string>();
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly log: (text: string) => void;

  constructor(private readonly deps: SignInDeps) {
    this.now = deps.now ?? (() => Date.now());
    this.sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.log = deps.log ?? ((t) => console.warn(t));
  }

  // The key of the configured pair, "" when remote access is not set up.
  key(): string {
    const s = this.deps.settings();
    const w = str(s?.tavrelWorkerUrl);
    const k = str(s?.kovaroBootstrapUrl);
    return w && k ? `${w}\n${k}` : '';
  }

  clearCaches(): void {
    this.bootstrapCache = undefined;
    this.bootstrapInFlight = undefined;
    this.accessCache = undefined;
    this.inFlight = undefined;
  }

  // One request: aborted after 25 s; 5xx and timeouts are server trouble.
  private async request(url: string, init: RequestInit, label: string): Promise<{ status: number; ok: boolean; body: unknown; text: string }> {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REQUEST_LIMIT_MS);
    try {
      const r = await this.deps.fetch(url, { ...init, signal: ctl.signal });
      const text = await readCapped(r, ANSWER_LIMIT_BYTES, label);
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        if (r.status >= 500) throw new RemoteError(`${label} failed: ${r.status} request failed.`, 'server');
        throw new RemoteError(`${label} did not return valid JSON.`);
      }
      return { status: r.status, ok: r.ok, body, text };
    } catch (e) {
      if (ctl.signal.aborted) throw new RemoteError(`No answer within ${REQUEST_LIMIT_MS / 1000} s.`, 'server');
      if (e instanceof RemoteError) throw e;
      throw new RemoteError(e instanceof Error ? e.message : String(e), isNetworkFailure(e) ? 'network' : 'plain');
    } finally {
      clearTimeout(timer);
    }
  }

  private updateRequired(status: number, body: unknown): RemoteError | undefined {
    const err = isObj(body) && isObj(body.error) ? body.error : undefined;
    if (status !== 426 || !err || err.code !== 'tavrel_update_required') return undefined;
    const min = isObj(err.details) ? str(err.details.minimumVersion) : '';
    const message = str(err.message) || `This version of Brannoc Tavrel is no longer supported. Update to ${min} or later.`;
    return new RemoteError(message, 'update-required', { minimumVersion: min });
  }

  async fetchBootstrap(version: string): Promise<Bootstrap> {
    const s = this.deps.settings();
    const url = workerRoute(str(s?.tavrelWorkerUrl), '/bootstrap');
    const r = await this.request(
      url,
      {
        method: 'POST',
        headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
        body: JSON.stringify({ kovaroBootstrapUrl: str(s?.kovaroBootstrapUrl), tavrelVersion: version || 'unknown', tavrelCommit: 'desktop-app' }),
      },
      'Tavrel remote bootstrap',
    );
    if (!r.ok) {
      const required = this.updateRequired(r.status, r.body);
      if (required) throw required;
      throw new RemoteError(`Tavrel remote bootstrap failed: ${r.status} ${failureDetail(r.body)}`, r.status >= 500 ? 'server' : 'plain');
    }
    return checkBootstrap(r.body);
  }

  private async fetchStatus(token: string, b: Bootstrap, grant: string | undefined): Promise<StatusAnswer> {
    const headers: Record<string, string> = {
      Accept: 'application/json',
      'Content-Type': 'application/json',
      Authorization: `Bearer ${token}`,
      'X-Tavrel-Bootstrap': b.bootstrapToken,
    };
    if (grant) headers['X-Tavrel-Access-Grant'] = grant;
    const url = workerRoute(str(this.deps.settings()?.tavrelWorkerUrl), '/status');
    const r = await this.request(url, { method: 'POST', headers, body: JSON.stringify({ bootstrap: b.bootstrap }) }, 'Tavrel remote status');
    if (!r.ok) {
      const err = isObj(r.body) && isObj(r.body.error) ? r.body.error : {};
      const code = str(err.code);
      if (STALE_CODES.has(code)) throw new RemoteError(`Tavrel remote status failed: ${r.status} ${failureDetail(r.body)}`, 'stale-bootstrap', { code });
      const required = this.updateRequired(r.status, r.body);
      if (required) throw required;
      if (r.status === 403 && code === 'access_denied') {
        const reason = isObj(err.details) ? str(err.details.reason) : '';
        throw new RemoteError(`Tavrel remote status failed: 403 Ravek status denied Tavrel access${reason ? ` (${reason})` : ''}.`, 'refused', { reason });
      }
      throw new RemoteError(`Tavrel remote status failed: ${r.status} ${failureDetail(r.body)}`, r.status >= 500 ? 'server' : 'plain');
    }
    return checkStatus(r.body);
  }

  // ---- ID tokens ----

  private store() {
    const s = this.deps.storage;
    return {
      get: (k: string) => {
        try {
          return s ? s.getItem(k) : (this.memory.get(k) ?? null);
        } catch {
          return this.memory.get(k) ?? null;
        }
      },
      set: (k: string, v: string) => {
        try {
          if (s) s.setItem(k, v);
          else this.memory.set(k, v);
        } catch {
          this.memory.set(k, v);
        }
      },
      remove: (k: string) => {
        try {
          s?.removeItem(k);
        } catch {
          // memory below
        }
        this.memory.delete(k);
      },
    };
  }

  static sessionKey(fc: FirebaseConfig): string {
    return `tavrel.firebase-auth.${fnv1a36([fc.projectId, fc.appId, fc.apiKey, fc.tenantId].join('|'))}`;
  }

  private async firebase(url: string, init: RequestInit, label: string): Promise<Obj> {
    const r = await this.request(url, init, label);
    if (!r.ok) {
      const b = isObj(r.body) ? r.body : {};
      const e = isObj(b.error) ? b.error : {};
      throw new RemoteError(`${label} failed: ${str(e.message) || str(b.message) || 'request failed.'}`, r.status >= 500 ? 'server' : 'plain');
    }
    if (!isObj(r.body)) throw new RemoteError(`${label} response must be an object.`);
    return r.body;
  }

  private async anonymousToken(fc: FirebaseConfig): Promise<string> {
    const key = RemoteSignIn.sessionKey(fc);
    const st = this.store();
    let saved: Obj | undefined;
    try {
      const v = JSON.parse(st.get(key) ?? 'null');
      if (isObj(v) && str(v.localId) && str(v.idToken) && str(v.refreshToken) && typeof v.expiresAtMs === 'number' && Number.isFinite(v.expiresAtMs)) saved = v;
    } catch {
      saved = undefined;
    }
    if (saved && (saved.expiresAtMs as number) > this.now() + MIN_MARGIN_MS) return str(saved.idToken);
    const keep = (localId: string, idToken: string, refreshToken: string, expiresIn: unknown) => {
      const secs = typeof expiresIn === 'number' ? expiresIn : Number(expiresIn);
      if (!Number.isFinite(secs) || secs <= 0) throw new RemoteError('Firebase auth response is missing a valid expiry.');
      st.set(key, JSON.stringify({ localId, idToken, refreshToken, expiresAtMs: this.now() + secs * 1000 }));
      return idToken;
    };
    if (saved) {
      try {
        const form = new URLSearchParams({ grant_type: 'refresh_token', refresh_token: str(saved.refreshToken) });
        if (fc.tenantId) form.set('tenantId', fc.tenantId);
        const b = await this.firebase(
          `${SECURE_TOKEN.replace(/\/+$/, '')}/token?key=${encodeURIComponent(fc.apiKey)}`,
          { method: 'POST', headers: { Accept: 'application/json', 'Content-Type': 'application/x-www-form-urlencoded' }, body: form.toString() },
          'Firebase token refresh',
        );
        for (const k of ['user_id', 'id_token', 'refresh_token']) if (!str(b[k])) throw new RemoteError(`Firebase token refresh response.${k} is required.`);
        return keep(str(b.user_id), str(b.id_token), str(b.refresh_token), b.expires_in);
      } catch {
        st.remove(key);
      }
    }
    const b = await this.firebase(
      `${IDENTITY_TOOLKIT.replace(/\/+$/, '')}/accounts:signUp?key=${encodeURIComponent(fc.apiKey)}`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ returnSecureToken: true, ...(fc.tenantId ? { tenantId: fc.tenantId } : {}) }) },
      'Firebase anonymous sign-in',
    );
    for (const k of ['localId', 'idToken', 'refreshToken']) if (!str(b[k])) throw new RemoteError(`Firebase anonymous sign-in response.${k} is required.`);
    return keep(str(b.localId), str(b.idToken), str(b.refreshToken), b.expiresIn);
  }

  private async idToken(fc: FirebaseConfig): Promise<string> {
    const account = str(await this.deps.call('RavekAccountIDToken', fc.projectId, fc.apiKey));
    if (!account) return this.anonymousToken(fc);
    const postBody = new URLSearchParams({ id_token: account, providerId: fc.federation.providerId }).toString();
    const r = await this.request(
      `${IDENTITY_TOOLKIT.replace(/\/+$/, '')}/accounts:signInWithIdp?key=${encodeURIComponent(fc.federation.apiKey)}`,
      {
        method: 'POST',
        redirect: 'error',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ requestUri: 'http://localhost', postBody, returnSecureToken: true, ...(fc.federation.tenantId ? { tenantId: fc.federation.tenantId } : {}) }),
      },
      'Firebase identity federation',
    );
    if (!r.ok) throw new RemoteError(`Firebase identity federation failed (HTTP ${r.status}).`, r.status >= 500 ? 'server' : 'plain');
    const b = r.body;
    if (!isObj(b) || b.needConfirmation === true || !str(b.localId) || !str(b.idToken)) throw new RemoteError('Firebase identity federation did not complete sign-in.');
    return account;
  }

  // ---- The check and the routine ----

  async check(version: string, minValidityMs = 0): Promise<CheckResult> {
    const key = this.key();
    if (!key) {
      this.accessCache = undefined;
      return { configured: false, expiresAt: '', planName: '' };
    }
    const margin = Math.max(minValidityMs, MIN_MARGIN_MS);
    const c = this.accessCache;
    if (c && c.key === key && c.end - this.now() > margin) return { configured: true, access: c.access, expiresAt: c.expiresAt, planName: c.planName };
    if (this.inFlight?.key === key) return this.inFlight.promise;
    const promise = this.freshCheck(key, version).finally(() => {
      if (this.inFlight?.promise === promise) this.inFlight = undefined;
    });
    this.inFlight = { key, promise };
    return promise;
  }

  // The bootstrap for the addresses: the kept one while it is valid, else
  // one request, shared by every caller that asks while it runs.
  private async bootstrapFor(key: string, version: string): Promise<{ answer: Bootstrap; reused: boolean }> {
    const b = this.bootstrapCache;
    if (b && b.key === key && b.end - this.now() > BOOTSTRAP_REUSE_MS) return { answer: b.answer, reused: true };
    if (this.bootstrapInFlight?.key === key) return { answer: await this.bootstrapInFlight.promise, reused: false };
    const promise = this.fetchBootstrap(version).then((answer) => {
      this.bootstrapCache = answer.bootstrapExpiresAt ? { key, answer, end: answer.bootstrapExpiresAt * 1000 } : undefined;
      return answer;
    });
    this.bootstrapInFlight = { key, promise };
    try {
      return { answer: await promise, reused: false };
    } finally {
      if (this.bootstrapInFlight?.promise === promise) this.bootstrapInFlight = undefined;
    }
  }

  // The bootstrap the account panel reads: always a fresh one, never the
  // cache, so the panel sees the sign-in entry and project as they are now.
  // An update-required answer goes through the same handling as the
  // routine's.
  async accountBootstrap(version: string): Promise<Bootstrap> {
    try {
      return await this.fetchBootstrap(version);
    } catch (e) {
      if (e instanceof RemoteError && e.kind === 'update-required') this.deps.onUpdateRequired?.(e.extra.minimumVersion ?? '');
      throw e;
    }
  }

  private async freshCheck(key: string, version: string): Promise<CheckResult> {
    const c = this.accessCache;
    const grant = c && c.key === key && c.end > this.now() ? c.access.accessGrant : undefined;
    let { answer: b, reused } = await this.bootstrapFor(key, version);
    let token = await this.idToken(b.firebaseConfig);
    let status: StatusAnswer;
    try {
      status = await this.fetchStatus(token, b, grant);
    } catch (e) {
      if (!(e instanceof RemoteError && e.kind === 'stale-bootstrap' && reused)) throw e;
      this.bootstrapCache = undefined;
      const used = b.firebaseConfig;
      ({ answer: b, reused } = await this.bootstrapFor(key, version));
      // The token is got once per check: the new bootstrap reuses it unless
      // it names another Firebase project.
      if (!sameFirebase(used, b.firebaseConfig)) token = await this.idToken(b.firebaseConfig);
      status = await this.fetchStatus(token, b, undefined);
    }
    const access: RemoteAccess = {
      firebaseIdToken: token,
      bootstrapToken: b.bootstrapToken,
      accessGrant: status.accessGrant,
      registry: status.registry,
      turnConfig: JSON.stringify({ iceServers: status.iceServers }),
      turnExpiresAt: status.rtcExpiresAt,
      ...(b.sessionTools ? { sessionTools: b.sessionTools } : {}),
      billingStatusUrl: b.billing.statusUrl,
      billingStatusPath: b.billing.statusPath,
    };
    const at = (s: string) => {
      const t = Date.parse(s);
      return Number.isFinite(t) ? t : this.now();
    };
    const end = Math.min(at(status.expiresAt), at(status.registry.expiresAt), at(status.rtcExpiresAt));
    this.accessCache = { key, access, expiresAt: status.expiresAt, planName: status.planName, end };
    return { configured: true, access, expiresAt: status.expiresAt, planName: status.planName };
  }

  // The sign-in routine: the plan name, or a failure with the user's words.
  async signIn(minValidityMs = 0): Promise<string> {
    if (!this.key()) return '';
    const version = str(await this.deps.call('AppVersion'));
    let result: CheckResult | undefined;
    let serverTrouble = 0;
    for (let attempt = 1; ; attempt++) {
      try {
        result = await this.check(version, minValidityMs);
        break;
      } catch (e) {
        const network = isNetworkFailure(e);
        if (e instanceof RemoteError && e.kind === 'server') serverTrouble++;
        if (!network || attempt >= 5 || serverTrouble >= 2) {
          if (e instanceof RemoteError && e.kind === 'refused') throw new RemoteError(`Brannoc refused Tavrel AI's access${e.extra.reason ? `: ${e.extra.reason}` : ''}.`, 'refused', e.extra);
          // The words come from the failure that ended the routine.
          if (network) throw new RemoteError(e instanceof RemoteError && e.kind === 'server' ? TROUBLE : UNREACHABLE, 'network');
          if (e instanceof RemoteError && e.kind === 'update-required') this.deps.onUpdateRequired?.(e.extra.minimumVersion ?? '');
          throw e;
        }
        this.log(`Tavrel's server was unreachable; retry ${attempt}`);
        await this.sleep(RETRY_WAITS_MS[attempt - 1]);
      }
    }
    if (!result.access) throw new RemoteError('Tavrel AI did not return access credentials.');
    const answer = await this.deps.call('ConfigureTavrelRemoteAccess', result.access);
    const a = isObj(answer) ? answer : {};
    if (a.ready !== true) throw new RemoteError(str(a.userMessage) || str(a.error) || 'Tavrel AI bridge is not ready.');
    return result.planName;
  }
}
