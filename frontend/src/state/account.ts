// The Brannoc account as the page knows it: whether remote access is set
// up, the account's state, and signing in and out.
import { effect, signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { appState } from './store';
import { remoteSignIn } from './remoteAccess';
import { isNetworkFailure } from './signin';

// Remote access is set up when both the Worker and the Kovaro addresses are.
export function remoteAccessConfigured(settings: Record<string, unknown> | undefined): boolean {
  const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
  return !!settings && !blank(settings.tavrelWorkerUrl) && !blank(settings.kovaroBootstrapUrl);
}

export interface AccountState {
  phase: 'unconfigured' | 'loading' | 'ready' | 'signing-in' | 'signing-out' | 'offline' | 'error';
  available: boolean;
  signedIn: boolean;
  email: string;
  error: string;
  planName: string;
  mediaUnits: number | undefined;
}

const UNCONFIGURED: AccountState = { phase: 'unconfigured', available: false, signedIn: false, email: '', error: '', planName: '', mediaUnits: undefined };
export const account = signal<AccountState>(UNCONFIGURED);

const NETWORK = /Failed to fetch|Load failed|NetworkError|couldn't reach/i;

let projectId = '';
// The account sign-in request the bootstrap prepares.
let signInRequest: unknown;

export async function signIn(): Promise<void> {
  account.value = { ...account.value, phase: 'signing-in', error: '' };
  try {
    await call('SignInRavekAccount', signInRequest);
  } catch (e) {
    account.value = { ...account.value, phase: 'ready', error: e instanceof Error ? e.message : String(e) };
    return;
  }
  remoteSignIn.clearCaches();
  await loadAccount();
}

// Each read of the account gets the next number; only the latest read's
// answer is kept, so a slow older read cannot overwrite a newer one.
let reads = 0;

export async function loadAccount(): Promise<void> {
  const read = ++reads;
  const current = () => read === reads;
  if (!remoteAccessConfigured(appState.value?.settings)) {
    account.value = UNCONFIGURED;
    return;
  }
  account.value = { ...account.value, phase: account.value.phase === 'offline' ? 'offline' : 'loading', error: '' };
  try {
    const version = String((await call('AppVersion').catch(() => '')) ?? '');
    const bootstrap = await remoteSignIn.accountBootstrap(version);
    projectId = bootstrap.firebaseConfig.projectId;
    const fc = bootstrap.firebaseConfig;
    signInRequest = {
      entry: bootstrap.signIn,
      origins: { kovaroBootstrapUrl: String(appState.value?.settings.kovaroBootstrapUrl ?? '').trim(), billingStatusUrl: bootstrap.billing.statusUrl },
      project: { apiKey: fc.apiKey, projectId: fc.projectId, tenantId: fc.tenantId },
    };
    const status = plain(await call('RavekAccountStatus', projectId));
    const signedIn = status.signedIn === true;
    const planName = signedIn ? await remoteSignIn.signIn().catch(() => '') : '';
    const units = plain(await call('MediaUnits').catch(() => undefined));
    if (!current()) return;
    account.value = {
      phase: 'ready',
      available: !!bootstrap.signIn,
      signedIn: status.signedIn === true,
      email: typeof status.email === 'string' ? status.email : '',
      error: '',
      planName,
      mediaUnits: units.known === true && typeof units.units === 'number' ? units.units : undefined,
    };
  } catch (e) {
    if (!current()) return;
    const text = e instanceof Error ? e.message : String(e);
    account.value = isNetworkFailure(e) || NETWORK.test(text) ? { ...account.value, phase: 'offline', error: '' } : { ...account.value, phase: 'error', error: text };
  }
}

export async function signOut(): Promise<void> {
  account.value = { ...account.value, phase: 'signing-out', error: '' };
  try {
    await call('SignOutRavekAccount', projectId);
  } catch (e) {
    account.value = { ...account.value, phase: 'ready', error: e instanceof Error ? e.message : String(e) };
    return;
  }
  remoteSignIn.clearCaches();
  await loadAccount();
}

// The account is read once the state names the addresses and whenever they
// change; while offline, again every minute and when the computer comes
// online.
let started = false;
export function startAccount(): void {
  if (started) return;
  started = true;
  let addresses: string | undefined;
  effect(() => {
    const s = appState.value?.settings;
    if (!s) return;
    const key = `${String(s.tavrelWorkerUrl ?? '')}\n${String(s.kovaroBootstrapUrl ?? '')}`;
    if (key === addresses) return;
    addresses = key;
    queueMicrotask(() => void loadAccount());
  });
  const again = () => {
    if (account.value.phase === 'offline') void loadAccount();
  };
  setInterval(again, 60_000);
  window.addEventListener('online', again);
}
