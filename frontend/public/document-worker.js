// Serves the documents the page shows in frames of its own (a PDF) under
// addresses that end in the file's name, so the browser's viewer takes its
// title and its save name from it. The page puts each document into the
// "tavrel-documents" cache before it frames it and takes it out after;
// this worker answers from that cache alone.
const CACHE = 'tavrel-documents';
const SCOPE = new URL('./documents/', self.location.href).pathname;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith(SCOPE) || event.request.method !== 'GET') return;
  // What the cache does not hold goes on to the network as if this worker
  // were not there (a document taken away, or another server on this
  // address in a later run).
  event.respondWith(
    caches
      .open(CACHE)
      .then((cache) => cache.match(url.href))
      .then((found) => found || fetch(event.request)),
  );
});
