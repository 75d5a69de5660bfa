// Digests, strict UTF-8 JSON and key-order-free comparison of JSON values.
export const HEX64 = /^[0-9a-f]{64}$/;
export const FINGERPRINT = /^sha256:[0-9a-f]{64}$/;
export const OBJECTS_PREFIX = '.session-objects/';
export const SESSION_DOCUMENT_PATH = '.session-document.json';

export const hasDigest = () => typeof globalThis.crypto?.subtle?.digest === 'function';

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as BufferSource));
  let out = '';
  for (const b of d) out += b.toString(16).padStart(2, '0');
  return out;
}

// Throws on bytes that are not UTF-8 or text that is not JSON.
export function decodeJson(bytes: Uint8Array): unknown {
  return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
}

function canonical(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(canonical);
  if (v !== null && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v as object).sort()) out[k] = canonical((v as Record<string, unknown>)[k]);
    return out;
  }
  return v;
}
export const sameJson = (a: unknown, b: unknown) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

export const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
export const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.length > 0;
export const wholeSize = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

export function asBytes(v: unknown): Uint8Array | undefined {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return undefined;
}

// A relative project path: no backslash, no trailing "/", no empty, ".",
// ".." or hidden segment.
export function isProjectPath(p: unknown): p is string {
  if (typeof p !== 'string' || p === '' || p.startsWith('/') || p.includes('\\') || p.endsWith('/')) return false;
  return p.split('/').every((s) => s !== '' && !s.startsWith('.'));
}
