// The Brannoc account panel: who is signed in, the plan and the media units.
import { RefreshCw } from 'lucide-preact';
import { call } from '../bridge/transport';
import { accountText } from './sections';
import { account, loadAccount, signIn, signOut } from '../state/account';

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
