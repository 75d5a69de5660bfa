// Addresses of the page's own for documents it shows in a frame (a PDF).
// A browser's PDF viewer names the document after its address's last
// segment, and a blob address ends in a random id; so where the page can
// run its document worker (public/document-worker.js), the document is put
// into the worker's cache under ".../documents/<random id>/<file name>"
// and framed from there. The desktop window runs no service workers on its
// own scheme: there the window itself keeps the document for this run and
// serves it at such an address. Where neither can, the document is framed
// from a blob address.

import { call, currentHost } from '../bridge/transport';

const CACHE = 'tavrel-documents';
const WORKER = 'document-worker.js';
const SCOPE = 'documents/';
const READY_MS = 5000;

let worker: Promise<boolean> | undefined;

function activated(reg: ServiceWorkerRegistration): Promise<boolean> {
  if (reg.active) return Promise.resolve(true);
  const w = reg.installing ?? reg.waiting;
  if (!w) return Promise.resolve(false);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), READY_MS);
    w.addEventListener('statechange', () => {
      if (w.state === 'activated' || w.state === 'redundant') {
        clearTimeout(timer);
        resolve(w.state === 'activated');
      }
    });
  });
}

// Whether the document worker runs; started once a page load, when the
// first document is shown, with what an earlier page load left in its
// cache cleared.
function documentWorker(): Promise<boolean> {
  worker ??= (async () => {
    if (typeof navigator === 'undefined' || !navigator.serviceWorker || typeof caches === 'undefined') return false;
    try {
      await caches.delete(CACHE);
      const reg = await navigator.serviceWorker.register(new URL(WORKER, document.baseURI).href, { scope: new URL(SCOPE, document.baseURI).href });
      return await activated(reg);
    } catch {
      return false;
    }
  })();
  return worker;
}

// The file name a document's address ends in: the last segment of its path,
// with nothing in it that could end the segment.
export function documentFileName(path: string, fallback: string): string {
  const base = path.split(/[\\/]/).pop()?.trim() ?? '';
  return base && base !== '.' && base !== '..' ? base : fallback;
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export interface DocumentAddress {
  url: string;
  release: () => void;
}

// An address of the page's own that shows `bytes` as `mediaType`, ending in
// `name`; release() takes it away.
export async function documentAddress(bytes: Uint8Array, mediaType: string, name: string): Promise<DocumentAddress> {
  if (currentHost().kind === 'window') {
    try {
      const url = await call<string>('ShowDocument', name, mediaType, base64(bytes));
      return { url, release: () => void call('ReleaseDocument', url).catch(() => undefined) };
    } catch {
      // The window refused it (too large): a blob address still shows it.
    }
  }
  const blob = new Blob([bytes as BlobPart], { type: mediaType });
  if (currentHost().kind !== 'window' && (await documentWorker())) {
    try {
      const url = new URL(`${SCOPE}${crypto.randomUUID()}/${encodeURIComponent(name)}`, document.baseURI).href;
      const cache = await caches.open(CACHE);
      await cache.put(url, new Response(blob, { headers: { 'Content-Type': mediaType, 'Content-Length': String(blob.size), 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' } }));
      return { url, release: () => void cache.delete(url).catch(() => undefined) };
    } catch {
      // The cache refused it (full, or gone): a blob address still shows it.
    }
  }
  const url = URL.createObjectURL(blob);
  return { url, release: () => URL.revokeObjectURL(url) };
}
