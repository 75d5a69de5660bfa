// The account panel's reads: overlapping reads keep the latest answer, and
// a failed sign-out says why.
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Answer = (args: unknown[]) => unknown;
const answers: Record<string, Answer> = {};
vi.mock('../../src/bridge/transport', () => ({
  call: vi.fn(async (op: string, ...args: unknown[]) => {
    const a = answers[op];
    return a ? a(args) : {};
  }),
}));
vi.mock('../../src/state/remoteAccess', () => ({
  remoteSignIn: {
    accountBootstrap: vi.fn(async () => ({ firebaseConfig: { projectId: 'fb', apiKey: 'k', tenantId: '' }, signIn: { url: 'x' }, billing: { statusUrl: '' } })),
    signIn: vi.fn(async () => 'Studio'),
    clearCaches: vi.fn(),
  },
}));

import { AppState } from '../../src/bridge/records/service';
import { appState } from '../../src/state/store';
import { account, loadAccount, signOut } from '../../src/state/account';

const settle = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  appState.value = new AppState({ settings: { tavrelWorkerUrl: 'http://127.0.0.1:9/', kovaroBootstrapUrl: 'http://127.0.0.1:9/k' } });
});

describe('the account', () => {
  it('keeps the newest read when an older one answers last', async () => {
    const pending: ((v: unknown) => void)[] = [];
    answers.RavekAccountStatus = () => new Promise((resolve) => pending.push(resolve));
    const older = loadAccount();
    await settle();
    const newer = loadAccount();
    await settle();
    expect(pending).toHaveLength(2);
    pending[1]({ signedIn: true, email: 'new@example.com' });
    await newer;
    pending[0]({ signedIn: true, email: 'old@example.com' });
    await older;
    expect(account.value.email).toBe('new@example.com');
    expect(account.value.phase).toBe('ready');
  });

  it('shows a failed sign-out and stays signed in', async () => {
    answers.RavekAccountStatus = () => ({ signedIn: true, email: 'me@example.com' });
    await loadAccount();
    answers.SignOutRavekAccount = () => Promise.reject(new Error('the sign-in store is locked'));
    await signOut();
    expect(account.value).toMatchObject({ phase: 'ready', signedIn: true, error: 'the sign-in store is locked' });
  });
});
