// The page's one remote-access sign-in, and the timers that renew it and
// refresh the catalog when the remote addresses change.
import { call } from '../bridge/transport';
import { appState } from './store';
import { requiredUpdate } from './banners';
import { isReady, updates } from './updates';
import { RemoteSignIn } from './signin';
import { runningSessions } from './sessions';

export const remoteSignIn = new RemoteSignIn({
  fetch: (...a) => fetch(...a),
  call,
  settings: () => appState.value?.settings,
  storage: typeof localStorage !== 'undefined' ? localStorage : undefined,
  onUpdateRequired: (minimumVersion) => {
    requiredUpdate.value = { minimumVersion };
    const u = updates.state.value;
    if (!u.status?.available && !isReady(u)) void updates.check();
  },
});

export const RENEW_EVERY_MS = 60_000;
export const RENEW_VALIDITY_MS = 180_000;

// Renews the access every minute while an app is open, and refreshes the
// catalog once per new pair of remote addresses.
export function startRemoteAccess(): void {
  setInterval(() => {
    if (runningSessions.value.length === 0) return;
    remoteSignIn.signIn(RENEW_VALIDITY_MS).catch((e) => console.warn("Tavrel could not renew Tavrel AI's access", e));
  }, RENEW_EVERY_MS);
  let seen = '';
  appState.subscribe(() => {
    const key = remoteSignIn.key();
    if (!key || key === seen) return;
    seen = key;
    void remoteSignIn
      .signIn()
      .then(() => call('RefreshRemoteCatalog'))
      .catch((e) => console.warn('Tavrel could not refresh the remote catalog', e));
  });
}
