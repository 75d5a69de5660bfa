// Serves the documents the page shows in frames of its own (a PDF) under
// addresses that end in the file's name, so the browser's viewer takes its
// title and its save name from it. The page puts each document into the
// "tavrel-documents" cache before it frames it and takes it out after;
// this worker only answers from that cache.
const CACHE = 'tavrel-documents';
const SCOPE = new URL('./documents/', self.location.href).pathname;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith(SCOPE) || event.request.method !== 'GET') return;
  event.respondWith(
    caches
      .open(CACHE)
      .then((cache) => cache.match(url.href))
      .then((found) => found || new Response('This document is no longer shown.\n', { status: 404, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })),
  );
});
