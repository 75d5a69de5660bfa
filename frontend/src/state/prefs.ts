// Values the page keeps in the web view's local storage. Every reader
// checks what it finds; an unreadable or malformed value is ignored with a
// warning and the default is used.

export const STORAGE_KEY = Object.freeze({
  FOLDS: 'brannoc-tavrel.folds.v1',
  DISMISSED_NOTICES: 'tavrel.dismissedNotices',
  RESUME_LAUNCH: 'tavrel.resumeLaunchAfterRestart',
  LAUNCH_TIMINGS: 'brannoc-tavrel.launch-timings.v1',
  FIREBASE_AUTH_PREFIX: 'tavrel.firebase-auth.',
} as const);

function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

// The stored value under `key` when `check` accepts it.
export function readStored<T>(key: string, check: (v: unknown) => T | undefined): T | undefined {
  const s = storage();
  if (!s) return undefined;
  let raw: string | null;
  try {
    raw = s.getItem(key);
  } catch (e) {
    console.warn(`Tavrel could not read ${key}`, e);
    return undefined;
  }
  if (raw === null) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    console.warn(`Tavrel ignored ${key}: it is not JSON`);
    return undefined;
  }
  const value = check(parsed);
  if (value === undefined) console.warn(`Tavrel ignored ${key}: it does not hold what Tavrel keeps there`);
  return value;
}

export function writeStored(key: string, value: unknown): void {
  const s = storage();
  if (!s) return;
  try {
    if (value === undefined) s.removeItem(key);
    else s.setItem(key, JSON.stringify(value));
  } catch (e) {
    console.warn(`Tavrel could not keep ${key}`, e);
  }
}

export type Folds = Record<string, boolean>;

// Only boolean entries of an object are kept; anything else is malformed.
export function checkFolds(v: unknown): Folds | undefined {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const out: Folds = {};
  let any = false;
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (typeof x === 'boolean') out[k] = x;
    any = true;
  }
  if (any && Object.keys(out).length === 0) return undefined;
  return out;
}

export const readFolds = (): Folds => readStored(STORAGE_KEY.FOLDS, checkFolds) ?? {};

export function rememberFold(key: string, open: boolean): void {
  writeStored(STORAGE_KEY.FOLDS, { ...readFolds(), [key]: open });
}
