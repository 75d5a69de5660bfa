// The settings view: a column of sections and the chosen section's
// panels. Every field saves on its own: text fields when they lose the
// focus, switches and choices at once.
import { saveSetting } from './saveQueue';
import { Logo } from '../ui/Logo';
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ArrowLeft, RefreshCw } from 'lucide-preact';
import { call } from '../bridge/transport';
import type { Capsule } from '../bridge/records/catalog';
import { plain } from '../bridge/records/record';
import { agentConnection, appState, appVersion, capsuleStatus, errorLine, isIdle, runtimeStatus, selectedCapsuleId } from '../state/store';
import { formatSize } from '../state/format';
import {
  downloadAgain, downloadFailures, downloadQueue, packageProvider, readPackageStates, removeDownload, requestDownload, resumeDownloads,
  runningDownload, setupProblem, stopDownload,
} from '../state/downloads';
import { appMeasures, measureTick } from '../state/launch/measures';
import { setupPausedLine } from '../state/launch/progress';
import { remoteSignIn } from '../state/remoteAccess';
import { closeSettings } from '../state/navigation';
import { runBusy } from '../state/busy';
import { loadState } from '../state/appState';
import { showError, showNotice } from '../state/messages';
import { aiStatus, PROVIDER_NAMES, providerChoices, SHARE_TEXT, settingsSections, type SectionId } from './sections';
import { remoteAccessConfigured } from '../state/account';
import { ACTION_LABELS, catalogLine, shortDigest, storageRow, type QueueView, type RowAction } from './storage';
import { UpdatesPanel } from '../banners';
import { AccountPanel } from './AccountPanel';
import { PrerequisitePanel } from '../ui/PrerequisitePanel';
import { prepareRuntime } from '../state/prerequisiteActions';

export const chosenSection = signal<SectionId>('general');

// Saves one field; the state is read again after it.
export { saveSetting };

const APPEARANCES = [
  { value: 'brannoc-light', label: 'Light', detail: 'Apps open in One Newspaper', swatch: 'light' },
  { value: 'brannoc-dark', label: 'Dark', detail: 'Apps open in One Terminal', swatch: 'dark' },
  { value: 'system', label: 'System', detail: 'Follows this computer, and apps with it', swatch: 'system' },
] as const;

// A text field that keeps what the user typed until the save's reload
// replaces it.
function TextSetting({ field, label, hint }: { field: string; label: string; hint?: string }) {
  const stored = String(appState.value?.settings[field] ?? '');
  const [value, setValue] = useState(stored);
  // A newly saved or loaded value replaces what the field shows; its first
  // drawing keeps what was typed meanwhile.
  const shown = useRef(stored);
  useEffect(() => {
    if (shown.current === stored) return;
    shown.current = stored;
    setValue(stored);
  }, [stored]);
  return (
    <label class="field setting-field">
      <span class="field-label">{label}</span>
      <input
        name={field}
        value={value}
        spellcheck={false}
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        onBlur={() => void saveSetting(field, value.trim())}
        onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
      />
      {hint && <span class="field-hint">{hint}</span>}
    </label>
  );
}

function Panel({ title, text, children, action }: { title: string; text?: string; children?: preact.ComponentChildren; action?: preact.ComponentChildren }) {
  return (
    <section class="settings-panel">
      <div class="panel-head">
        <div>
          <h3>{title}</h3>
          {text && <p>{text}</p>}
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

function General() {
  const s = appState.value?.settings;
  const chosen = s?.appearance || 'brannoc-dark';
  return (
    <>
      <Panel title="Appearance" text="The look of Tavrel around every workspace, and of the apps inside it.">
        <div class="choice-group" role="radiogroup" aria-label="Appearance">
          {APPEARANCES.map((c) => (
            <label class="choice" key={c.value}>
              <input type="radio" name="appearance" value={c.value} checked={chosen === c.value} disabled={!isIdle.value} onChange={() => saveSetting('appearance', c.value)} />
              <span class={`swatch ${c.swatch}`} aria-hidden="true" />
              <span class="choice-label">{c.label}</span>
              <span class="choice-detail">{c.detail}</span>
            </label>
          ))}
        </div>
      </Panel>
      <Panel title="Share analytics" text={SHARE_TEXT}
        action={
          <label class="switch">
            <input type="checkbox" role="switch" aria-label="Share analytics" checked={!s?.usageReportsOff} disabled={!isIdle.value} onChange={(e) => saveSetting('usageReportsOff', !(e.target as HTMLInputElement).checked)} />
            <span class="switch-track" aria-hidden="true" />
          </label>
        }
      />
    </>
  );
}

function AI() {
  const [open, setOpen] = useState(false);
  const status = aiStatus(agentConnection.value);
  const refresh = async () => {
    agentConnection.value = undefined;
    agentConnection.value = await call('CheckAgentConnection').catch(() => ({ configured: false, reachable: false, state: 'error', userMessage: 'AI readiness could not be checked.' }));
  };
  return (
    <>
      <Panel title="Tavrel AI" action={<button type="button" class="icon-button" aria-label="Refresh AI connection" title="Refresh AI connection" onClick={refresh}><RefreshCw size={16} /></button>}>
        <p class="status-title">{status.title}</p>
        {status.detail && <p class="status-detail">{status.detail}</p>}
      </Panel>
      <Panel title="Connection settings" text="The AI provider, model and endpoint, for testing another service."
        action={<button type="button" class="button" onClick={() => setOpen(!open)}>{open ? 'Hide' : 'Show'}</button>}>
        {open && (
          <div class="fields">
            <TextSetting field="agentProvider" label="Provider" />
            <TextSetting field="agentModel" label="Model" />
            <TextSetting field="agentBaseUrl" label="Base URL" />
          </div>
        )}
      </Panel>
    </>
  );
}

// The queue's view of one app, for its storage row; a running download's
// amounts are those of its measure.
function rowQueue(id: string): QueueView {
  const running = runningDownload.value;
  const queue = downloadQueue.value;
  const at = queue.indexOf(id);
  const before = at > 0 ? queue[at - 1] : at === 0 && running ? running.capsuleId : '';
  void measureTick.value;
  const measure = appMeasures.value.get(id);
  const problem = setupProblem.value;
  return {
    running: running?.capsuleId === id ? { setup: running.setup, done: measure?.doneBytes ?? 0, total: measure?.totalBytes ?? 0 } : undefined,
    failure: downloadFailures.value[id],
    queued: at >= 0,
    after: before ? appState.value?.catalog.capsules.find((c) => c.id === before)?.name ?? before : '',
    paused: problem && (problem.needsPrerequisite ? problem.text : setupPausedLine(problem.text)),
  };
}

// The status of an app for the provider package calls use.
const statusFor = (id: string) => {
  const all = capsuleStatus.value.filter((s) => s.capsuleId === id);
  return all.find((s) => s.provider === packageProvider()) ?? all[0];
};

function StorageRowView({ capsule }: { capsule: Capsule }) {
  const row = storageRow(capsule, statusFor(capsule.id), rowQueue(capsule.id));
  const failed = !!downloadFailures.value[capsule.id];
  const act = (a: RowAction) => {
    if (a === 'stop') return stopDownload(capsule.id);
    if (a === 'try-again') return failed ? requestDownload(capsule.id) : resumeDownloads();
    if (a === 'remove') return removeDownload(capsule.id);
    if (a === 'download-again') return downloadAgain(capsule.id, row.size.replace(/ (on disk|estimated)$/, ''));
    return requestDownload(capsule.id);
  };
  return (
    <div class="list-row storage-row" data-testid={`storage-row-${capsule.id}`}>
      <div class="row-main">
        <div class="row-title">
          {capsule.name} <span class={`badge ${row.state === 'Downloaded' ? '' : row.state === 'Failed' || row.state === 'Security update required' || row.state === 'Revoked' ? 'warning' : 'neutral'}`}>{row.state}</span>
        </div>
        <div class="row-sub">{row.message}</div>
        <div class="row-meta">
          {row.image && <span title={row.imageRef}>{row.image}</span>}
          {row.digest && <span>{row.digest}</span>}
          {row.size && <span>{row.size}</span>}
        </div>
      </div>
      <div class="button-row">
        {row.actions.map((a) => (
          <button key={a} type="button" class="button" disabled={a !== 'stop' && !isIdle.value} onClick={() => void act(a)}>
            {ACTION_LABELS[a]}
          </button>
        ))}
      </div>
    </div>
  );
}

// Renews remote access and the catalog when remote access is set up, then
// reads every app's package state again.
async function refreshStorage(): Promise<void> {
  const remote = remoteAccessConfigured(appState.value?.settings);
  let catalogFresh = true;
  if (remote) {
    const answer = await runBusy('refreshing-catalog', async () => {
      await remoteSignIn.signIn();
      return plain(await call('RefreshRemoteCatalog'));
    });
    catalogFresh = answer !== undefined;
    const failure = errorLine.value;
    await loadState();
    if (failure) showError(failure);
    if (answer) showNotice(answer.pending === true ? 'Catalog update downloaded and will apply when workspaces close.' : 'Catalog is up to date.');
  }
  await readPackageStates();
  showNotice(!remote ? 'Storage refreshed.' : catalogFresh ? 'Catalog and storage refreshed.' : 'Local storage refreshed; the last verified catalog remains active.');
}

function Storage() {
  const state = appState.value;
  const capsules = state?.catalog.capsules ?? [];
  return (
    <Panel title="Workspace packages" text={`${capsules.length} packages, one for each app. A package downloads when you choose it, or when its app first opens.`}
      action={<button type="button" class="icon-button" aria-label="Refresh storage" title="Refresh storage" disabled={!isIdle.value} onClick={() => void refreshStorage()}><RefreshCw size={16} /></button>}>
      <p class="status-detail" data-testid="catalog-line">{catalogLine(plain(state?.catalogStatus))}</p>
      {setupProblem.value?.needsPrerequisite && <PrerequisitePanel />}
      <div class="list">
        {capsules.map((c) => (
          <StorageRowView key={c.id} capsule={c} />
        ))}
      </div>
    </Panel>
  );
}

function About() {
  const kovaro = String(appState.value?.settings.kovaroBootstrapUrl ?? '');
  let origin = '';
  try {
    const u = new URL(kovaro);
    if (u.protocol === 'http:' || u.protocol === 'https:') origin = u.origin;
  } catch {
    origin = '';
  }
  const [notices, setNotices] = useState<string | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const toggle = async () => {
    setOpen(!open);
    if (notices !== undefined) return;
    try {
      const r = await fetch('/THIRD-PARTY-NOTICES.txt');
      setNotices(r.ok ? await r.text() : `Open-source licenses could not be loaded (HTTP ${r.status}).`);
    } catch {
      setNotices('Open-source licenses are missing from this build.');
    }
  };
  const openUrl = (u: string) => call('OpenURL', u).catch(showError);
  return (
    <>
      <section class="settings-panel about-version">
        <Logo size={48} />
        <h3>{`Brannoc Tavrel ${appVersion.value}`.trim()}</h3>
      </section>
      {origin && (
        <Panel title="Privacy and terms" text="How Brannoc handles your data, including what Copilot sends to AI models, and the terms for using Tavrel.">
          <div class="button-row">
            <button type="button" class="button" onClick={() => openUrl(`${origin}/privacy`)}>Privacy Policy</button>
            <button type="button" class="button" onClick={() => openUrl(`${origin}/terms`)}>Terms of Service</button>
          </div>
        </Panel>
      )}
      <Panel title="Open-source licenses" text="Brannoc Tavrel includes open-source software. These are its licenses and notices."
        action={<button type="button" class="button" onClick={toggle}>{open ? 'Hide' : 'Show'}</button>}>
        {open && <pre class="license-text">{notices ?? ''}</pre>}
      </Panel>
    </>
  );
}

// A runtime's diagnostics worth showing: its digest, size and system.
function runtimeMeta(diagnostics: unknown): string[] {
  const d = plain(diagnostics);
  const t = (k: string) => (typeof d[k] === 'string' ? (d[k] as string).trim() : '');
  const size = Number(d.sizeBytes);
  const system = [t('os'), t('architecture')].filter(Boolean).join('/');
  return [t('digest') ? `Digest ${shortDigest(t('digest'))}` : '', size > 0 ? formatSize(size) : '', system].filter(Boolean);
}

function Developer() {
  const choose = async () => {
    const path = await runBusy('saving-settings', () => call<string>('ChooseCatalogFile'), { keepLines: true });
    if (typeof path === 'string' && path) await saveSetting('catalogFile', path);
  };
  const runtimes = runtimeStatus.value;
  const chosenProvider = String(appState.value?.settings.provider ?? '').trim() || 'managed';
  const choices = providerChoices(runtimes.map((r) => r.provider), chosenProvider);
  const selected = appState.value?.catalog.capsules.find((c) => c.id === selectedCapsuleId.value);
  return (
    <>
    <Panel title="Developer Runtime" action={<button type="button" class="button" disabled={!isIdle.value} onClick={prepareRuntime}>Prepare Runtime</button>}>
      <label class="field setting-field">
        <span class="field-label">Runtime provider</span>
        <select name="provider" value={chosenProvider} disabled={!isIdle.value} onChange={(e) => void saveSetting('provider', (e.target as HTMLSelectElement).value)}>
          {choices.map((c) => (
            <option key={c.value} value={c.value}>{c.label}</option>
          ))}
        </select>
      </label>
      <div class="list">
        {runtimes.map((r, i) => (
          <div class="list-row" key={i}>
            <div class="row-main">
              <div class="row-title">{PROVIDER_NAMES[r.provider] ?? (r.provider || 'Runtime')}</div>
              <div class="row-sub">{r.userMessage || r.message}</div>
              <div class="row-meta">
                {runtimeMeta(r.diagnostics).map((m) => (
                  <span key={m}>{m}</span>
                ))}
              </div>
            </div>
          </div>
        ))}
      </div>
      <PrerequisitePanel />
    </Panel>
    <Panel title="Workspace Package" text={selected ? `${selected.name}, on each runtime.` : undefined}
      action={
        selected && (
          <div class="button-row">
            <button type="button" class="button" disabled={!isIdle.value} onClick={() => void requestDownload(selected.id)}>Download</button>
            <button type="button" class="button" disabled={!isIdle.value} onClick={() => void removeDownload(selected.id)}>Remove Download</button>
          </div>
        )
      }>
      <div class="list">
        {capsuleStatus.value.filter((st) => st.capsuleId === selected?.id).map((st, i) => (
          <div class="list-row" key={i}>
            <div class="row-main">
              <div class="row-title">{PROVIDER_NAMES[st.provider] ?? st.provider}</div>
              <div class="row-sub">{st.userMessage || st.message || st.state}</div>
            </div>
          </div>
        ))}
      </div>
    </Panel>
    <Panel title="Developer settings">
      <div class="fields">
        <TextSetting field="runtimeBinaryPath" label="Runtime Binary" />
        <TextSetting field="capsuleRegistry" label="Capsule Registry" />
        <div class="field-with-action">
          <TextSetting field="catalogFile" label="Catalog File" />
          <button type="button" class="button" onClick={choose}>Choose catalog file</button>
        </div>
        <p class="status-detail">{appState.value?.catalogStatus.userMessage}</p>
        <TextSetting field="turnConfigFile" label="TURN Config" />
        <TextSetting field="tavrelWorkerUrl" label="Worker URL" />
        <TextSetting field="kovaroBootstrapUrl" label="Kovaro bootstrap URL" />
      </div>
    </Panel>
    </>
  );
}

export function SettingsView() {
  const sections = settingsSections(appState.value?.settings);
  const chosen = sections.find((s) => s.id === chosenSection.value) ?? sections[0];
  // Each section opens at its top.
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
  }, [chosen.id]);
  return (
    <div class="view settings-view" data-testid="settings-view">
      <nav class="settings-nav" aria-label="Settings sections">
        <button type="button" class="button ghost" onClick={closeSettings}>
          <ArrowLeft size={16} aria-hidden="true" /> Back
        </button>
        <h1>Settings</h1>
        {sections.map((s) => (
          <button type="button" key={s.id} class="settings-nav-item" aria-current={s.id === chosen.id} onClick={() => (chosenSection.value = s.id)}>
            {s.label}
          </button>
        ))}
      </nav>
      <div class="settings-body" ref={body}>
        <header class="settings-head">
          <h2>{chosen.label}</h2>
          <p>{chosen.description}</p>
        </header>
        {chosen.id === 'general' && <General />}
        {chosen.id === 'account' && <AccountPanel />}
        {chosen.id === 'ai' && <AI />}
        {chosen.id === 'storage' && <Storage />}
        {chosen.id === 'updates' && <UpdatesPanel />}
        {chosen.id === 'about' && <About />}
        {chosen.id === 'developer' && <Developer />}
      </div>
    </div>
  );
}
