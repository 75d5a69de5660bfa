// The download measures the page watches: one per app download the page
// started, and the engine's while it sets itself up. The launch screen and
// the rail both read them; progress events feed them in arrival order.
import { signal } from '@preact/signals';
import { EVENT, subscribe } from '../../bridge/events';
import { DownloadMeasure, progressPayload } from './progress';

export const appMeasures = signal<ReadonlyMap<string, DownloadMeasure>>(new Map());
export const engineMeasure = signal<DownloadMeasure | undefined>(undefined);
// Bumped on each progress payload, so views that read a measure redraw.
export const measureTick = signal(0);

const now = () => Date.now();

export function beginAppMeasure(capsuleId: string): DownloadMeasure {
  const m = new DownloadMeasure(capsuleId, false, now());
  appMeasures.value = new Map(appMeasures.value).set(capsuleId, m);
  return m;
}

export function endAppMeasure(capsuleId: string): void {
  if (!appMeasures.value.has(capsuleId)) return;
  const next = new Map(appMeasures.value);
  next.delete(capsuleId);
  appMeasures.value = next;
}

export function clearEngineMeasure(): void {
  engineMeasure.value = undefined;
}

// One progress payload: the engine's measure is made by its first payload;
// an app's progress without a measure is ignored.
export function takeProgress(payload: unknown, at = now()): void {
  const p = progressPayload(payload);
  if (!p) return;
  if (p.setup) {
    const m = engineMeasure.value ?? new DownloadMeasure(p.capsuleId, true, at);
    m.update(p, at);
    engineMeasure.value = m;
  } else {
    const m = appMeasures.value.get(p.capsuleId);
    if (!m) return;
    m.update(p, at);
  }
  measureTick.value++;
}

let listening = false;
export function listenToDownloadProgress(): void {
  if (listening) return;
  listening = true;
  subscribe(EVENT.APP_DOWNLOAD_PROGRESS, (p) => takeProgress(p));
}
