// The Brannoc account panel: who is signed in, the plan and the media units.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { RefreshCw } from 'lucide-preact';
import { call } from '../bridge/transport';
import { plain } from '../bridge/records/record';
import { appState } from '../shell/store';
import { accountText, remoteAccessConfigured, type AccountState } from './sections';

const UNCONFIGURED: AccountState = { phase: 'unconfigured', available: false, signedIn: false, email: '', error: '', planName: '', mediaUnits: undefined };
export const account = signal<AccountState>(UNCONFIGURED);

const NETWORK = /Failed to fetch|Load failed|NetworkError|couldn't reach/i;

export async function loadAccount(): Promise<void> {
  if (!remoteAccessConfigured(appState.value?.settings)) {
    account.value = UNCONFIGURED;
    return;
  }
  account.value = { ...account.value, phase: account.value.phase === 'offline' ? 'offline' : 'loading', error: '' };
  try {
    const status = plain(await call('RavekAccountStatus', ''));
    const units = plain(await call('MediaUnits').catch(() => undefined));
    account.value = {
      phase: 'ready',
      available: status.available === true,
      signedIn: status.signedIn === true,
      email: typeof status.email === 'string' ? status.email : '',
      error: '',
      planName: '',
      mediaUnits: typeof units.mediaUnits === 'number' ? units.mediaUnits : undefined,
    };
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    account.value = NETWORK.test(text) ? { ...account.value, phase: 'offline', error: '' } : { ...account.value, phase: 'error', error: text };
  }
}

export function AccountPanel() {
  const a = account.value;
  const s = appState.value?.settings;
  useEffect(() => {
    void loadAccount();
  }, [s?.tavrelWorkerUrl, s?.kovaroBootstrapUrl]);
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
          <button type="button" class="button" onClick={async () => { await call('SignOutRavekAccount', '').catch(() => undefined); await loadAccount(); }}>Sign out</button>
        ) : (
          <button type="button" class="button primary" disabled={!a.available || a.phase !== 'ready'}>Sign in</button>
        )}
      </div>
    </section>
  );
}
