// The Brannoc account panel: who is signed in, the plan and the media units.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { RefreshCw } from 'lucide-preact';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { appState } from '../shell/store';
import { accountText, remoteAccessConfigured, type AccountState } from './sections';
import { remoteSignIn } from '../remote/remoteAccess';
import { isNetworkFailure, RemoteError } from '../remote/signin';
import { requiredUpdate } from '../banners/Banners';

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

export async function loadAccount(): Promise<void> {
  if (!remoteAccessConfigured(appState.value?.settings)) {
    account.value = UNCONFIGURED;
    return;
  }
  account.value = { ...account.value, phase: account.value.phase === 'offline' ? 'offline' : 'loading', error: '' };
  try {
    const version = String((await call('AppVersion').catch(() => '')) ?? '');
    const bootstrap = await remoteSignIn.fetchBootstrap(version);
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
    const text = e instanceof Error ? e.message : String(e);
    if (e instanceof RemoteError && e.kind === 'update-required') requiredUpdate.value = { minimumVersion: e.extra.minimumVersion ?? '' };
    account.value = isNetworkFailure(e) || NETWORK.test(text) ? { ...account.value, phase: 'offline', error: '' } : { ...account.value, phase: 'error', error: text };
  }
}

export function AccountPanel() {
  const a = account.value;
  const s = appState.value?.settings;
  useEffect(() => {
    void loadAccount();
  }, [s?.tavrelWorkerUrl, s?.kovaroBootstrapUrl]);
  // Offline: try again every minute and when the computer comes online.
  useEffect(() => {
    if (a.phase !== 'offline') return;
    const again = () => void loadAccount();
    const timer = setInterval(again, 60_000);
    window.addEventListener('online', again);
    return () => {
      clearInterval(timer);
      window.removeEventListener('online', again);
    };
  }, [a.phase]);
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
          <button type="button" class="button" onClick={async () => { await call('SignOutRavekAccount', projectId).catch(() => undefined); remoteSignIn.clearCaches(); await loadAccount(); }}>Sign out</button>
        ) : (
          <button type="button" class="button primary" disabled={!a.available || a.phase !== 'ready'} onClick={signIn}>Sign in</button>
        )}
      </div>
    </section>
  );
}
