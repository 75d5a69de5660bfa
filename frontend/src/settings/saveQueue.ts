// Settings are saved one field at a time, through one queue: each save
// starts from the record the last save wrote (or the state's, when none is
// waiting), so a field saved before the previous save's reload keeps the
// previous change. The state is reloaded once the queue is empty.
//
// The page's policy names the Worker the page was loaded with, so a save
// that moves the Worker to another origin loads the page again.
import { call } from '../bridge/transport';
import { Settings } from '../bridge/records/settings';
import { runBusy } from '../state/busy';
import { loadState } from '../state/appState';
import { appState } from '../state/store';

let tail: Promise<void> = Promise.resolve();
let waiting = 0;
// The record the last save wrote, while saves are waiting or reloading.
let latest: Record<string, unknown> | undefined;
let reloadPage = false;

const originOf = (address: unknown): string => {
  try {
    return new URL(String(address ?? '').trim()).origin;
  } catch {
    return '';
  }
};

export function saveSetting(field: string, value: unknown): Promise<void> {
  if (!appState.value?.settings) return Promise.resolve();
  waiting++;
  const run = tail.then(async () => {
    try {
      const base = latest ?? appState.value?.settings;
      if (!base || base[field] === value) return;
      const next = { ...base, [field]: value };
      const saved = await runBusy('saving-settings', async () => (await call('SaveSettings', new Settings(next)), true));
      if (saved) latest = next;
      if (saved && field === 'tavrelWorkerUrl' && originOf(value) !== originOf(base[field])) reloadPage = true;
    } finally {
      waiting--;
    }
    if (waiting === 0) {
      await loadState();
      if (waiting === 0) latest = undefined;
      if (waiting === 0 && reloadPage) {
        reloadPage = false;
        location.reload();
      }
    }
  });
  tail = run.catch(() => undefined);
  return run;
}
