// Checks of fetched preview bytes: leading signatures, raster headers,
// SVG content and glTF binaries. Each check answers its problems as texts.
import { sha256Hex } from './bytes';

export const ASSET_BYTES_LIMIT = 26_214_400;
export const PREVIEW_BYTES_LIMIT = 104_857_600;
export const MAX_IMAGE_SIDE = 16_384;
export const MAX_IMAGE_PIXELS = 64_000_000;
export const GLB_LIMITS = Object.freeze({ nodes: 8192, texturesAndImages: 512, primitives: 16_384, vertices: 5_000_000 });

const ascii = (b: Uint8Array, at: number, n: number) => String.fromCharCode(...b.subarray(at, at + n));
const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
const be16 = (b: Uint8Array, at: number) => (b[at] << 8) + b[at + 1];
const le16 = (b: Uint8Array, at: number) => b[at] + (b[at + 1] << 8);
const le24 = (b: Uint8Array, at: number) => b[at] + (b[at + 1] << 8) + (b[at + 2] << 16);
const le32 = (b: Uint8Array, at: number) => (b[at] + (b[at + 1] << 8) + (b[at + 2] << 16) + (b[at + 3] << 24)) >>> 0;

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// Whether the bytes start as their media type says (other types never do).
export function signatureMatches(mediaType: string, b: Uint8Array): boolean {
  switch (mediaType) {
    case 'image/png':
      return b.length >= 8 && PNG_SIGNATURE.every((v, i) => b[i] === v);
    case 'image/jpeg':
      return b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff;
    case 'image/gif':
      return b.length >= 6 && (ascii(b, 0, 6) === 'GIF87a' || ascii(b, 0, 6) === 'GIF89a');
    case 'image/webp':
      return b.length >= 12 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP';
    default:
      return false;
  }
}

// The pixel size a raster header declares, or nothing.
export function rasterSize(mediaType: string, b: Uint8Array): { width: number; height: number } | undefined {
  if (mediaType === 'image/png') {
    if (!signatureMatches(mediaType, b) || b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return undefined;
    return { width: be32(b, 16), height: be32(b, 20) };
  }
  if (mediaType === 'image/jpeg') {
    if (!signatureMatches(mediaType, b)) return undefined;
    let at = 2;
    while (at + 4 <= b.length) {
      if (b[at] !== 0xff) return undefined;
      const marker = b[at + 1];
      if (marker === 0xff) {
        at++;
        continue;
      }
      if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
        at += 2;
        continue;
      }
      const length = be16(b, at + 2);
      const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (sof) {
        if (at + 9 > b.length) return undefined;
        return { width: be16(b, at + 7), height: be16(b, at + 5) };
      }
      if (marker === 0xd9 || marker === 0xda || length < 2) return undefined;
      at += 2 + length;
    }
    return undefined;
  }
  if (mediaType === 'image/webp') {
    if (!signatureMatches(mediaType, b) || b.length < 30) return undefined;
    const chunk = ascii(b, 12, 4);
    if (chunk === 'VP8X') return { width: le24(b, 24) + 1, height: le24(b, 27) + 1 };
    if (chunk === 'VP8 ') {
      if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return undefined;
      return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
    }
    if (chunk === 'VP8L') {
      if (b[20] !== 0x2f) return undefined;
      const bits = le32(b, 21);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    return undefined;
  }
  return undefined;
}

// Problems of a raster image's header against the limits and the declared size.
export function rasterProblems(mediaType: string, b: Uint8Array, declared: { width?: unknown; height?: unknown } = {}): string[] {
  const size = rasterSize(mediaType, b);
  if (!size || size.width <= 0 || size.height <= 0) return ['has an invalid or unsupported raster image header'];
  if (size.width > MAX_IMAGE_SIDE || size.height > MAX_IMAGE_SIDE || size.width * size.height > MAX_IMAGE_PIXELS)
    return ['exceeds decoded image dimension limits'];
  if ((typeof declared.width === 'number' && declared.width !== size.width) || (typeof declared.height === 'number' && declared.height !== size.height))
    return ['decoded dimensions do not match the asset declaration'];
  return [];
}

export function svgProblems(b: Uint8Array): string[] {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(b);
  } catch (e) {
    return [`is not valid UTF-8 SVG: ${e instanceof Error ? e.message : String(e)}`];
  }
  const problems: string[] = [];
  const body = text.replace(/^\uFEFF/, '');
  const doctype = /<!DOCTYPE[^>]*\b(SYSTEM|PUBLIC)\b/i.test(body);
  const start = body.replace(/^\s*(<\?xml[^>]*\?>)?\s*((<!--[\s\S]*?-->|<!DOCTYPE[^>]*>)\s*)*/i, '');
  if (!/^<svg[\s>/]/i.test(start)) problems.push('has no SVG root');
  if (/<\s*(script|foreignObject)\b/i.test(body) || /<[^>]*\son[a-z]+\s*=/i.test(body)) problems.push('contains executable content');
  const refs = [...body.matchAll(/\s(?:xlink:href|href|src)\s*=\s*("([^"]*)"|'([^']*)')/gi)].map((m) => (m[2] ?? m[3] ?? '').trim());
  if (refs.some((r) => !r.startsWith('#'))) problems.push('contains a non-fragment resource reference');
  const urls = [...body.matchAll(/url\(\s*(['"]?)([^)'"]*)\1\s*\)/gi)].map((m) => m[2].trim());
  if (/@import/i.test(body) || urls.some((u) => !u.startsWith('#') && !u.toLowerCase().startsWith('data:')) || doctype)
    problems.push('contains an external stylesheet, URL, or entity reference');
  return problems;
}

export function glbProblems(b: Uint8Array): string[] {
  if (b.length < 20) return ['is truncated'];
  if (ascii(b, 0, 4) !== 'glTF' || le32(b, 4) !== 2) return ['has an invalid GLB header'];
  const chunkLength = le32(b, 12);
  if (ascii(b, 16, 4) !== 'JSON' || 20 + chunkLength > b.length) return ['has no valid GLB JSON chunk'];
  let doc: unknown;
  try {
    doc = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(b.subarray(20, 20 + chunkLength)));
  } catch (e) {
    return [`has invalid GLB JSON: ${e instanceof Error ? e.message : String(e)}`];
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return ['has a non-object GLB document'];
  const g = doc as Record<string, unknown>;
  const list = (k: string) => (Array.isArray(g[k]) ? (g[k] as Record<string, unknown>[]) : []);
  const problems: string[] = [];
  if (list('nodes').length > GLB_LIMITS.nodes) problems.push('exceeds 8192 decoded nodes');
  if (list('textures').length + list('images').length > GLB_LIMITS.texturesAndImages) problems.push('exceeds 512 textures and images');
  const primitives = list('meshes').flatMap((m) => (Array.isArray(m?.primitives) ? (m.primitives as Record<string, unknown>[]) : []));
  if (primitives.length > GLB_LIMITS.primitives) problems.push('exceeds 16384 decoded mesh primitives');
  const accessors = list('accessors');
  let vertices = 0;
  for (const p of primitives) {
    const position = (p?.attributes as Record<string, unknown> | undefined)?.POSITION;
    if (typeof position === 'number') vertices += Number(accessors[position]?.count ?? 0) || 0;
  }
  if (vertices > GLB_LIMITS.vertices) problems.push('exceeds 5000000 decoded vertices');
  const external = (k: string) => list(k).some((x) => typeof x?.uri === 'string' && !(x.uri as string).startsWith('data:'));
  if (external('buffers')) problems.push('contains an external GLB buffers URI');
  if (external('images')) problems.push('contains an external GLB images URI');
  return problems;
}

export interface AssetDeclaration {
  blob: string;
  sha256: string;
  sizeBytes: number;
  mediaType: string;
  width?: number;
  height?: number;
}

// Every problem of one fetched asset.
export async function assetProblems(decl: AssetDeclaration, b: Uint8Array): Promise<string[]> {
  const problems: string[] = [];
  if (b.length !== decl.sizeBytes) problems.push('byte length does not match sizeBytes');
  if (b.length > ASSET_BYTES_LIMIT) problems.push(`exceeds ${ASSET_BYTES_LIMIT} bytes`);
  if ((await sha256Hex(b)) !== decl.sha256) problems.push('bytes do not match sha256');
  switch (decl.mediaType) {
    case 'image/svg+xml':
      problems.push(...svgProblems(b));
      break;
    case 'image/png':
    case 'image/jpeg':
    case 'image/webp':
      problems.push(...rasterProblems(decl.mediaType, b, decl));
      break;
    case 'model/gltf-binary':
      problems.push(...glbProblems(b));
      break;
  }
  return problems;
}
