// The settings view: the window's appearance and what Tavrel is.
import { ArrowLeft } from 'lucide-preact';
import { call } from '../bridge/transport';
import { Settings } from '../bridge/records/settings';
import { appState, appVersion, isIdle } from '../shell/store';
import { closeSettings } from '../shell/navigation';
import { runBusy } from '../shell/busy';
import { loadState } from '../shell/state';
import { Fold } from '../shell/Fold';

const CHOICES = [
  { value: 'brannoc-light', label: 'Light', swatch: 'light' },
  { value: 'brannoc-dark', label: 'Dark', swatch: 'dark' },
  { value: 'system', label: 'Match this computer', swatch: 'system' },
] as const;

async function saveAppearance(value: string) {
  const current = appState.value?.settings;
  if (!current) return;
  const saved = await runBusy('saving-settings', async () => {
    await call('SaveSettings', new Settings({ ...current, appearance: value }));
    return true;
  });
  if (saved) await loadState();
}

export function SettingsView() {
  const chosen = appState.value?.settings.appearance || 'brannoc-dark';
  return (
    <div class="view" data-testid="settings-view">
      <div class="page">
        <div class="page-header">
          <div>
            <button type="button" class="button ghost" onClick={closeSettings}>
              <ArrowLeft size={16} aria-hidden="true" /> Back
            </button>
            <h1 style={{ marginTop: '14px' }}>Settings</h1>
          </div>
        </div>
        <h2 class="section-title" id="appearance-title">
          Appearance
        </h2>
        <div class="choice-group" role="radiogroup" aria-labelledby="appearance-title">
          {CHOICES.map((c) => (
            <label class="choice" key={c.value}>
              <input
                type="radio"
                name="appearance"
                value={c.value}
                checked={chosen === c.value}
                disabled={!isIdle.value}
                onChange={() => saveAppearance(c.value)}
              />
              <span class={`swatch ${c.swatch}`} aria-hidden="true" />
              <span class="choice-label">{c.label}</span>
            </label>
          ))}
        </div>
        <div style={{ marginTop: '32px' }}>
          <Fold title="About Tavrel" summary={appVersion.value ? `Version ${appVersion.value}` : undefined} foldKey="settings.about">
            <p>Brannoc Tavrel opens desktop apps as capsules, each in a tab of this window, and keeps your projects on this computer.</p>
          </Fold>
        </div>
      </div>
    </div>
  );
}
