// How long a launch takes and how far a download has come: the history of
// stage durations kept in local storage, the wait line under the launch
// screen's description, the download measures and their texts. Every
// function takes the time from its caller, so a test drives the clock.
import { STAGES, stageIndex, READY } from './stages';

export const TIMINGS_KEY = 'brannoc-tavrel.launch-timings.v1';
export const KEEP_TIMINGS = 5;
export const WAIT_LINE_FROM_MS = 5000;

// ---- Durations and sizes ----

const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'}`;

// "12 seconds", "3 minutes", "1.5 hours".
// The unit is chosen by the rounded count, so 59.6 s reads "1 minute", not
// "60 seconds".
export function formatDuration(ms: number): string {
  const seconds = Math.max(0, ms) / 1000;
  const wholeSeconds = Math.max(1, Math.round(seconds));
  if (wholeSeconds < 60) return plural(wholeSeconds, 'second');
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return plural(minutes, 'minute');
  return plural(Math.round((seconds / 3600) * 2) / 2, 'hour');
}

const MB = 1_048_576;
const GB = 1_073_741_824;

// Whole MB below 1,000 MB, else GB with one decimal.
export function downloadSize(bytes: number): string {
  const mb = Math.round(Math.max(0, bytes) / MB);
  return mb < 1000 ? `${mb} MB` : `${(bytes / GB).toFixed(1)} GB`;
}

// A reason with a closing mark.
export function withStop(text: string): string {
  const t = text.trim();
  if (!t) return t;
  return /[.!?…]$/.test(t) ? t : `${t}.`;
}

// "A", "A and B", "A, B and C".
export function joinNames(names: string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// ---- Stage-timing history ----

export interface TimingStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type Timings = Record<string, number[]>;

const goodDuration = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function readTimings(storage: TimingStorage | undefined): Timings {
  if (!storage) return {};
  let raw: string | null;
  try {
    raw = storage.getItem(TIMINGS_KEY);
  } catch (e) {
    console.warn('Tavrel could not read how long earlier launches took', e);
    return {};
  }
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = undefined;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    console.warn('Tavrel found unreadable launch times and starts them afresh');
    return {};
  }
  const out: Timings = {};
  for (const [key, list] of Object.entries(parsed as Record<string, unknown>)) {
    if (!Array.isArray(list)) continue;
    const kept = list.filter(goodDuration);
    if (kept.length > 0) out[key] = kept.slice(-KEEP_TIMINGS);
  }
  return out;
}

export function storeTiming(storage: TimingStorage | undefined, key: string, ms: number): void {
  if (!storage) {
    console.warn("Tavrel has no window storage to keep how long launches take");
    return;
  }
  const all = readTimings(storage);
  all[key] = [...(all[key] ?? []), Math.round(ms)].slice(-KEEP_TIMINGS);
  try {
    storage.setItem(TIMINGS_KEY, JSON.stringify(all));
  } catch (e) {
    console.warn('Tavrel could not keep how long this launch stage took', e);
  }
}

export function median(list: number[] | undefined): number | undefined {
  if (!list || list.length === 0) return undefined;
  const s = [...list].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[mid] : Math.round((s[mid - 1] + s[mid]) / 2);
}

// "setup" for the engine (one for all apps); else the stage id, ":download"
// when the stage downloaded, and the capsule id.
export function timingKey(stageId: string, capsuleId: string, downloaded = false): string {
  if (stageId === 'setup') return 'setup';
  return `${stageId}${downloaded ? ':download' : ''}:${capsuleId}`;
}

// The typical time of the stages after `current`, or undefined when one of
// them has no history. The Download stage counts as a download when the app
// needs one.
export function laterStagesMs(timings: Timings, current: number, capsuleId: string, needsDownload: boolean): number | undefined {
  let sum = 0;
  for (let i = current + 1; i < STAGES.length; i++) {
    const id = STAGES[i].id;
    const typical = median(timings[timingKey(id, capsuleId, id === 'package' && needsDownload)]);
    if (typical === undefined) return undefined;
    sum += typical;
  }
  return sum;
}

// Times the stage a launch is in, from the first phase of it reached until
// the launch reaches another stage or "ready".
export class StageTimer {
  private stage = -1;
  private since = 0;
  private steps = new Set<string>();
  private capsuleId = '';
  private startedAhead = false;

  constructor(private readonly storage: () => TimingStorage | undefined) {}

  begin(capsuleId: string): void {
    this.stage = -1;
    this.steps.clear();
    this.capsuleId = capsuleId;
    this.startedAhead = false;
  }

  // A launch whose session was started ahead stores nothing.
  markStartedAhead(): void {
    this.startedAhead = true;
  }

  phase(phase: string, now: number): void {
    const at = stageIndex(phase);
    if (at < 0) {
      this.stage = -1;
      return;
    }
    if (at === this.stage) {
      this.steps.add(phase);
      return;
    }
    this.finish(now);
    if (phase === READY) {
      this.stage = -1;
      return;
    }
    this.stage = at;
    this.since = now;
    this.steps = new Set([phase]);
  }

  // Ends timing without storing (a failed, cancelled or closed launch).
  stop(): void {
    this.stage = -1;
  }

  // How long the current stage has run, or 0 when none is timed.
  elapsed(now: number): number {
    return this.stage < 0 ? 0 : Math.max(0, now - this.since);
  }

  private finish(now: number): void {
    if (this.stage < 0 || this.startedAhead) return;
    const id = STAGES[this.stage].id;
    storeTiming(this.storage(), timingKey(id, this.capsuleId, this.steps.has('downloading-workspace')), now - this.since);
  }
}

// ---- The wait line ----

// The line under the description, or '' before 5 seconds in the stage.
export function waitLine(elapsedMs: number, typicalMs: number | undefined, laterMs: number | undefined): string {
  if (elapsedMs < WAIT_LINE_FROM_MS) return '';
  if (typicalMs === undefined) return `${formatDuration(elapsedMs)} so far`;
  if (elapsedMs > typicalMs * 1.25) {
    return `Taking longer than usual here (usually ${formatDuration(typicalMs)}). ${formatDuration(elapsedMs)} so far.`;
  }
  const left = Math.max(typicalMs - elapsedMs, 1000);
  return laterMs === undefined ? `About ${formatDuration(left)} left for this step.` : `About ${formatDuration(left + laterMs)} left.`;
}

// How full the working stage's bar is drawn.
export function stageFill(elapsedMs: number, typicalMs: number | undefined): number {
  if (elapsedMs < WAIT_LINE_FROM_MS || !typicalMs) return 0;
  return Math.min(elapsedMs / typicalMs, 0.95);
}

// ---- Download measures ----

export const SAMPLE_WINDOW_MS = 20_000;
export const RATE_SPAN_MS = 3000;
export const FINISHING_SPAN_MS = 1000;
export const FINISHING_REST_MS = 2500;
export const WAITING_AFTER_MS = 6000;

export interface ProgressPayload {
  capsuleId: string;
  setup: boolean;
  doneBytes: number;
  totalBytes: number;
}

// The payload of a progress event, or undefined when it has no capsule id
// or its byte counts are not finite non-negative numbers.
export function progressPayload(p: unknown): ProgressPayload | undefined {
  if (p === null || typeof p !== 'object') return undefined;
  const r = p as Record<string, unknown>;
  if (typeof r.capsuleId !== 'string' || r.capsuleId === '') return undefined;
  const done = r.doneBytes ?? 0;
  const total = r.totalBytes ?? 0;
  if (!goodDuration(done) || !goodDuration(total)) return undefined;
  return { capsuleId: r.capsuleId, setup: r.setup === true, doneBytes: done, totalBytes: total };
}

export class DownloadMeasure {
  stopping = false;
  begun = false;
  doneBytes = 0;
  totalBytes = 0;
  movedAt: number;
  finishing = false;
  samples: { at: number; bytes: number }[] = [];

  constructor(
    readonly capsuleId: string,
    readonly setup: boolean,
    now: number,
  ) {
    this.movedAt = now;
  }

  update(p: { doneBytes: number; totalBytes: number }, now: number): void {
    const fell = this.begun && p.doneBytes < this.doneBytes;
    const totalChanged = this.begun && p.totalBytes !== this.totalBytes;
    if (fell) this.samples = [];
    if (!this.begun || p.doneBytes > this.doneBytes) this.movedAt = now;
    if (fell || totalChanged) this.finishing = false;
    this.begun = true;
    this.doneBytes = p.doneBytes;
    this.totalBytes = p.totalBytes;
    this.samples.push({ at: now, bytes: p.doneBytes });
    this.samples = this.samples.filter((s) => s.at >= now - SAMPLE_WINDOW_MS);
    if (!this.finishing) this.finishing = this.nearlyDone();
  }

  // Bytes per ms over the kept samples, when they span at least `span` ms.
  rate(span = RATE_SPAN_MS): number | undefined {
    if (this.samples.length < 2) return undefined;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const time = last.at - first.at;
    if (time < span) return undefined;
    return (last.bytes - first.bytes) / time;
  }

  // The time the rest takes at the measured rate.
  leftMs(): number | undefined {
    const rate = this.rate();
    if (!rate || rate <= 0 || this.totalBytes <= 0) return undefined;
    return Math.max(0, this.totalBytes - this.doneBytes) / rate;
  }

  waiting(now: number): boolean {
    return now - this.movedAt >= WAITING_AFTER_MS;
  }

  fill(): number {
    return this.totalBytes > 0 ? Math.min(this.doneBytes / this.totalBytes, 0.99) : 0;
  }

  percent(): number {
    return this.totalBytes > 0 ? Math.floor((Math.min(this.doneBytes, this.totalBytes) / this.totalBytes) * 100) : 0;
  }

  private nearlyDone(): boolean {
    if (this.totalBytes <= 0) return false;
    if (this.doneBytes >= this.totalBytes * 0.999) return true;
    const rate = this.rate(FINISHING_SPAN_MS);
    return !!rate && rate > 0 && (this.totalBytes - this.doneBytes) / rate <= FINISHING_REST_MS;
  }
}

// The wait line while a measured download runs.
export function downloadWaitLine(m: DownloadMeasure, now: number, elapsedMs: number, laterMs: number | undefined): string {
  const amount = m.totalBytes > 0 ? `${downloadSize(m.doneBytes)} of ${downloadSize(m.totalBytes)}` : `${downloadSize(m.doneBytes)} downloaded`;
  if (m.finishing) return `${amount}. Finishing up.`;
  if (m.waiting(now)) return `${amount}. Waiting for the connection.`;
  const left = m.leftMs();
  if (left !== undefined) {
    const l = Math.max(left, 1000);
    return laterMs === undefined ? `${amount}. About ${formatDuration(l)} left for this step.` : `${amount}. About ${formatDuration(l + laterMs)} left.`;
  }
  if (m.totalBytes <= 0 && elapsedMs >= WAIT_LINE_FROM_MS) return `${amount}, ${formatDuration(elapsedMs)} so far.`;
  return `${amount}.`;
}

// ---- The download list's words ----

export interface DownloadLine {
  doing: string;
  // The amount and the note, joined, with a capital first letter.
  line: string;
}

const capitalise = (t: string) => t.charAt(0).toUpperCase() + t.slice(1);

// What a running download is doing, for the rail and an app's status line.
// `declaredBytes` is the catalog's download size; `app` names the app the
// engine's setup is for.
export function downloadLine(m: DownloadMeasure | undefined, now: number, { declaredBytes = 0, app = '', setup = false } = {}): DownloadLine {
  if (m?.stopping) return { doing: 'Stopping', line: '' };
  if (setup && !m) return { doing: 'Getting ready', line: '' };
  if (m?.setup) {
    const note = !m.begun
      ? ''
      : m.waiting(now)
        ? 'waiting for the connection'
        : m.finishing
          ? `Finishing up. ${app} is next.`
          : `This happens once. ${app} is next.`;
    const amount = m.begun ? amountText(m) : '';
    return { doing: 'Getting ready', line: capitalise([amount, note].filter(Boolean).join(' · ')) };
  }
  if (!m) return { doing: 'Preparing', line: '' };
  if (!m.begun) {
    return { doing: 'Preparing to download', line: declaredBytes > 0 ? capitalise(`up to ${downloadSize(declaredBytes)}`) : '' };
  }
  const left = m.leftMs();
  const note = m.finishing
    ? 'finishing up'
    : m.waiting(now)
      ? 'waiting for the connection'
      : left !== undefined
        ? `about ${formatDuration(Math.max(left, 1000))} left`
        : 'working out the time left';
  return { doing: 'Downloading', line: capitalise([amountText(m), note].join(' · ')) };
}

function amountText(m: DownloadMeasure): string {
  return m.totalBytes > 0 ? `${downloadSize(m.doneBytes)} of ${downloadSize(m.totalBytes)}` : `${downloadSize(m.doneBytes)} so far`;
}

// The error line for failed downloads: the one app's reason, or a pointer
// to each app's page.
export function failedDownloadsLine(failures: { name: string; reason: string }[]): string {
  if (failures.length === 0) return '';
  const names = joinNames(failures.map((f) => f.name));
  if (failures.length === 1) return `${names} couldn't download. ${withStop(failures[0].reason)}`.trim();
  return `${names} couldn't download. Each one says why on its page.`;
}

export const setupPausedLine = (reason: string) => `Tavrel couldn't get ready, so downloads are paused. ${withStop(reason)}`.trim();
