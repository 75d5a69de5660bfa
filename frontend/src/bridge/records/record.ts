// The base of the classes that mirror Tavrel's records: each is built from a
// plain object or from JSON text, copies the record's keys as they are, and
// builds its nested records, lists and maps of records as their own classes.

export type Source = Record<string, unknown>;
export type RecordClass<T> = new (source?: unknown) => T;

// The plain object behind a source: JSON text is parsed; anything that is
// not an object gives an empty one.
export function plain(source: unknown): Source {
  let v = source;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return {};
    }
  }
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Source) : {};
}

export abstract class Record_ {
  [key: string]: unknown;

  // Copies every key of the source; the subclass then builds its nested
  // records from the same source.
  protected copy(source: unknown): Source {
    const s = plain(source);
    for (const [k, v] of Object.entries(s)) {
      if (k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
      this[k] = v;
    }
    return s;
  }
}

export function recordOf<T>(cls: RecordClass<T>, value: unknown): T | undefined {
  return value === undefined || value === null ? undefined : new cls(value);
}

export function listOf<T>(cls: RecordClass<T>, value: unknown): T[] {
  return Array.isArray(value) ? value.map((v) => new cls(v)) : [];
}

export function mapOf<T>(cls: RecordClass<T>, value: unknown): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [k, v] of Object.entries(plain(value))) out[k] = new cls(v);
  return out;
}

export const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
export const flag = (v: unknown): boolean => v === true;
export const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
