// The settings' sections and the words of their status lines.
import { plain } from '../bridge/records/record';
import { remoteAccessConfigured, type AccountState } from '../state/account';

export type SectionId = 'general' | 'account' | 'ai' | 'storage' | 'updates' | 'about' | 'developer';

export const SHARE_TEXT =
  "Counts of what's used, and what went wrong when Tavrel crashed. Never your projects, files, prompts or what's on screen.";

const SECTIONS: { id: SectionId; label: string; description: string }[] = [
  { id: 'general', label: 'General', description: 'How Tavrel looks, and whether it shares analytics.' },
  { id: 'account', label: 'Account', description: 'Your Brannoc account, and the plan Tavrel AI uses.' },
  { id: 'ai', label: 'AI', description: 'Tavrel AI, which Copilot uses in every app.' },
  { id: 'storage', label: 'Storage', description: "The workspace packages on this computer, and the memory and disk Tavrel's apps may use." },
  { id: 'updates', label: 'Updates', description: 'This version of Brannoc Tavrel, and whether a newer one is out.' },
  { id: 'about', label: 'About', description: 'Privacy, terms and open-source licenses.' },
  { id: 'developer', label: 'Developer', description: 'Runtime, package and source overrides for development builds.' },
];

export function settingsSections(settings: Record<string, unknown> | undefined) {
  return SECTIONS.filter((s) => s.id !== 'account' || remoteAccessConfigured(settings));
}

// The title and detail of the AI connection's status.
export function aiStatus(connection: unknown): { title: string; detail: string } {
  if (connection === undefined || connection === null) return { title: 'Checking Copilot connection.', detail: '' };
  const c = plain(connection);
  const msg = typeof c.userMessage === 'string' ? c.userMessage : '';
  const provider = typeof c.provider === 'string' ? c.provider : '';
  const ready = c.ready === true || (c.reachable === true && c.configured === true);
  const local = provider === '' || provider === 'local' || c.local === true;
  const worker = provider === 'tavrel-worker';
  if (ready && worker) return { title: 'Tavrel AI is ready.', detail: msg || 'Remote Tavrel AI is ready.' };
  if (ready && local) return { title: 'Local Copilot is reachable.', detail: msg || 'The configured local model endpoint is ready.' };
  if (c.state === 'unconfigured') return { title: 'Copilot endpoint is not configured.', detail: 'Tavrel can open workspaces, but Copilot turns need an endpoint.' };
  if (worker) return { title: 'Tavrel AI is set up when the app opens.', detail: msg || 'Remote Tavrel AI is configured.' };
  if (local && c.configured === true) return { title: 'Local Copilot is not ready.', detail: msg || 'Check the configured local model endpoint.' };
  return { title: 'Copilot may need network.', detail: msg || 'Tavrel can open downloaded workspaces locally, but Copilot may use a network endpoint.' };
}

const unitsSentence = (n: number | undefined) =>
  n === undefined ? '' : ` You have ${n} media unit${n === 1 ? '' : 's'} left for images, sound and video.`;

// The account panel's sentence for its state.
export function accountText(a: AccountState): string {
  switch (a.phase) {
    case 'loading':
      return 'Checking your Brannoc account.';
    case 'signing-in':
      return 'Finish signing in in your browser.';
    case 'signing-out':
      return 'Signing out.';
    case 'offline':
      return "Tavrel can't reach Brannoc right now, so it can't check your Brannoc account. It tries again on its own.";
    default:
      break;
  }
  if (a.signedIn) {
    const who = `Signed in as ${a.email || 'your Brannoc account'}.`;
    if (a.error) return who;
    return `${who} Tavrel AI uses your ${a.planName || 'Brannoc'} plan.${unitsSentence(a.mediaUnits)}`;
  }
  return `${unitsSentence(a.mediaUnits).trim()}${a.available ? '' : `${a.mediaUnits === undefined ? '' : ' '}Signing in with a Brannoc account is coming soon.`}`;
}

// The runtime providers to choose from: those the runtime status lists, and
// the managed runtime.
export const PROVIDER_NAMES: Record<string, string> = {
  managed: 'Managed runtime',
  auto: 'Auto',
  'host-podman': 'Host Podman (dev)',
  'docker-dev': 'Host Docker (dev)',
  test: 'Test runtime',
};
export function providerChoices(listed: string[], chosen: string): { value: string; label: string }[] {
  const values = ['managed', ...listed.filter((p) => p && p !== 'managed')];
  if (chosen && !values.includes(chosen)) values.push(chosen);
  return [...new Set(values)].map((v) => ({ value: v, label: PROVIDER_NAMES[v] ?? v }));
}
