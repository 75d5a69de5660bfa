// The Brannoc account panel: who is signed in, the plan and the media units.
import { effect, signal } from '@preact/signals';
import { RefreshCw } from 'lucide-preact';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { appState } from '../state/store';
import { accountText, remoteAccessConfigured, type AccountState } from './sections';
import { remoteSignIn } from '../state/remoteAccess';
import { isNetworkFailure, RemoteError } from '../state/signin';
import { requiredUpdate } from '../state/banners';

const UNCONFIGURED: AccountState = { phase: 'unconfigured', available: false, signedIn: false, email: '', error: '', planName: '', mediaUnits: undefined };
export const account = signal<AccountState>(UNCONFIGURED);

const NETWORK = /Failed to fetch|Load failed|NetworkError|couldn't reach/i;

let projectId = '';
// The account sign-in request the bootstrap prepares.
let signInRequest: unknown;

async function signIn(): Promise<void> {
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
    if (e instanceof RemoteError && e.kind === 'update-required') requiredUpdate.value = { minimumVersion: e.extra.minimumVersion ?? '' };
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

export function AccountPanel() {
  const a = account.value;
  const refreshable = a.phase === 'error' || a.phase === 'offline' || !!a.error;
  return (
    <section class="settings-panel" data-testid="account-panel">
      <div class="panel-head">
        <div>
          <h3>Brannoc account</h3>
          <p>{accountText(a)}</p>
          {a.error && <p class="field-problem">{a.error}</p>}
        </div>
        {refreshable && (
          <button type="button" class="icon-button" aria-label="Check the Brannoc account again" title="Check the Brannoc account again" onClick={loadAccount}>
            <RefreshCw size={16} />
          </button>
        )}
      </div>
      <div class="button-row">
        {a.phase === 'signing-in' ? (
          <button type="button" class="button" onClick={() => call('CancelRavekAccountSignIn').catch(() => undefined)}>Cancel</button>
        ) : a.signedIn ? (
          <button type="button" class="button" disabled={a.phase === 'signing-out'} onClick={() => void signOut()}>Sign out</button>
        ) : (
          <button type="button" class="button primary" disabled={!a.available || a.phase !== 'ready'} onClick={signIn}>Sign in</button>
        )}
      </div>
    </section>
  );
}
