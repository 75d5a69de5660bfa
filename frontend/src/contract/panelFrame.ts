// The script that runs first in every panel frame. It talks to the page
// that hosts the panel over a message port, draws each revision of the run
// for the panel, turns the run's files into addresses the frame can load,
// reports presses, and gives the panel one frozen global, `brannocPanel`.
//
// The function below is sent as source text into the sandboxed frame, so it
// uses nothing from outside itself.

function panelFrameMain(): void {
  const READY = 'brannoc_panel_ready';
  const SETUP = 'brannoc_panel_setup';
  const RUN = 'brannoc_panel_run';
  const LINKS = 'brannoc_panel_links';
  const ASK = 'brannoc_panel_ask';
  const OUTCOME = 'brannoc_panel_outcome';
  const ACTIVITY = 'brannoc_panel_activity';
  const FILE_KEY = 'brannocFileKey';
  const LOG = '[brannoc-panel]';
  const PIXEL =
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

  type Rec = Record<string, unknown>;
  interface ShownFile {
    name: string;
    contentType: string;
    inProject: boolean;
    url: string;
    canSave: boolean;
    canPlace: boolean;
  }

  const script = document.currentScript as HTMLScriptElement | null;
  const nonce = (script && (script.nonce || script.getAttribute('nonce'))) || '';

  let port: MessagePort | undefined;
  const queued: unknown[] = [];
  const send = (message: unknown) => {
    if (port) port.postMessage(message);
    else queued.push(message);
  };

  const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isBytes = (v: unknown) => v instanceof Blob || v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const isFile = (v: unknown): v is Rec =>
    isRec(v) && typeof v.name === 'string' && typeof v.contentType === 'string' && typeof v.inProject === 'boolean' && (isBytes(v.data) || typeof v.url === 'string');

  // ---- Files ----
  const keyOf = new WeakMap<ShownFile, string>();
  const shownByKey = new Map<string, ShownFile[]>();
  const freshLinks = new Map<string, string>(); // old address -> fresh one
  let objectURLs: string[] = [];

  let objectURLsLoad: Promise<boolean> | undefined;
  const objectURLsWork = () =>
    (objectURLsLoad ??= new Promise<boolean>((resolve) => {
      let url = '';
      try {
        const bytes = Uint8Array.from(atob(PIXEL), (c) => c.charCodeAt(0));
        url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
      } catch {
        resolve(false);
        return;
      }
      const img = new Image();
      const done = (ok: boolean) => {
        clearTimeout(timer);
        URL.revokeObjectURL(url);
        resolve(ok);
      };
      const timer = setTimeout(() => done(false), 2000);
      img.onload = () => done(img.naturalWidth > 0);
      img.onerror = () => done(false);
      img.src = url;
    }));

  const toBlob = (data: unknown, type: string) => (data instanceof Blob ? data : new Blob([data as BlobPart], { type }));
  const dataURL = (blob: Blob) =>
    new Promise<string>((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(r.error ?? new Error('the file could not be read'));
      r.readAsDataURL(blob);
    });

  async function showFile(f: Rec, made: string[], useObjectURLs: boolean): Promise<ShownFile> {
    let url: string;
    if (f.url !== undefined) url = String(f.url);
    else {
      const blob = toBlob(f.data, String(f.contentType));
      if (useObjectURLs) {
        url = URL.createObjectURL(blob);
        made.push(url);
      } else url = await dataURL(blob);
    }
    const shown: ShownFile = {
      name: String(f.name),
      contentType: String(f.contentType),
      inProject: f.inProject === true,
      url,
      canSave: f.canSave !== false,
      canPlace: f.canPlace === true,
    };
    const key = typeof f[FILE_KEY] === 'string' ? (f[FILE_KEY] as string) : '';
    if (key) {
      keyOf.set(shown, key);
      const list = shownByKey.get(key) ?? [];
      list.push(shown);
      shownByKey.set(key, list);
    }
    return shown;
  }

  async function showValue(v: unknown, made: string[], useObjectURLs: boolean): Promise<unknown> {
    if (isFile(v)) return showFile(v, made, useObjectURLs);
    if (Array.isArray(v)) return Promise.all(v.map((x) => showValue(x, made, useObjectURLs)));
    if (isRec(v)) {
      const out: Rec = {};
      for (const [k, x] of Object.entries(v)) out[k] = await showValue(x, made, useObjectURLs);
      return out;
    }
    return v;
  }

  // ---- Runs ----
  let current: Rec | undefined;
  const drawers: ((run: Rec) => void)[] = [];
  const draw = (run: Rec, cb: (run: Rec) => void) => {
    try {
      cb(run);
    } catch (e) {
      console.error(LOG, 'the panel failed to draw its run', e);
    }
  };

  async function takeRun(run: unknown): Promise<void> {
    if (!isRec(run)) return;
    if (current && typeof current.revision === 'number' && typeof run.revision === 'number' && run.revision <= current.revision) return;
    const made: string[] = [];
    let shown: Rec;
    try {
      const useObjectURLs = await objectURLsWork();
      shownByKey.clear();
      shown = {
        revision: run.revision,
        state: run.state,
        ...(typeof run.message === 'string' ? { message: run.message } : {}),
        inputs: await showValue(run.inputs ?? {}, made, useObjectURLs),
        outputs: await showValue(run.outputs ?? [], made, useObjectURLs),
      };
    } catch (e) {
      made.forEach((u) => URL.revokeObjectURL(u));
      console.error(LOG, 'a run whose files could not be read stays undrawn', e);
      return;
    }
    current = Object.freeze(shown);
    drawers.forEach((cb) => draw(current!, cb));
    const old = objectURLs;
    objectURLs = made;
    old.forEach((u) => URL.revokeObjectURL(u));
  }

  function takeLinks(links: unknown): void {
    if (!isRec(links)) return;
    for (const [key, url] of Object.entries(links)) {
      if (typeof url !== 'string') continue;
      for (const f of shownByKey.get(key) ?? []) {
        if (f.url !== url) freshLinks.set(f.url, url);
        f.url = url;
      }
    }
  }

  // A picture or player whose address failed moves to the fresh address,
  // where it stood and playing as it was.
  document.addEventListener(
    'error',
    (e) => {
      const el = e.target as HTMLImageElement | HTMLMediaElement | null;
      if (!el || !('src' in el)) return;
      const fresh = freshLinks.get(el.currentSrc || el.src) ?? freshLinks.get(el.getAttribute('src') ?? '');
      if (!fresh || fresh === el.src) return;
      e.stopImmediatePropagation();
      if (el instanceof HTMLMediaElement) {
        const at = el.currentTime;
        const playing = !el.paused;
        el.addEventListener(
          'loadedmetadata',
          () => {
            el.currentTime = at;
            if (playing) void el.play().catch(() => {});
          },
          { once: true },
        );
      }
      el.src = fresh;
    },
    true,
  );

  // ---- Asks ----
  let asks = 0;
  const waiting = new Map<number, (o: { done: boolean; message?: string }) => void>();
  function ask(action: 'save' | 'place', file: unknown): Promise<{ done: boolean; message?: string }> {
    const key = isRec(file) ? keyOf.get(file as unknown as ShownFile) : undefined;
    let what: Rec;
    if (key) what = { fileKey: key };
    else if (action === 'save' && isRec(file) && typeof file.name === 'string' && typeof file.text === 'string')
      what = { file: { name: file.name, text: file.text } };
    else return Promise.resolve({ done: false, message: 'This is not a file of the panel.' });
    const number = ++asks;
    return new Promise((resolve) => {
      waiting.set(number, resolve);
      send({ type: ASK, number, action, ...what });
    });
  }

  function takeOutcome(m: Rec): void {
    const resolve = typeof m.number === 'number' ? waiting.get(m.number) : undefined;
    if (!resolve) return;
    waiting.delete(m.number as number);
    resolve(m.done === true ? { done: true } : { done: false, message: typeof m.message === 'string' ? m.message : '' });
  }

  // ---- The port ----
  let work: Promise<void> = Promise.resolve();
  const onPortMessage = (e: MessageEvent) => {
    const m = e.data;
    if (!isRec(m)) return;
    work = work
      .then(async () => {
        if (m.type === RUN) await takeRun(m.run);
        else if (m.type === LINKS) takeLinks(m.links);
        else if (m.type === OUTCOME) takeOutcome(m);
      })
      .catch((err) => console.error(LOG, err));
  };

  async function takeFonts(fonts: unknown): Promise<void> {
    if (!Array.isArray(fonts)) return;
    for (const f of fonts) {
      try {
        if (!isRec(f) || typeof f.family !== 'string' || !isBytes(f.bytes)) continue;
        const bytes = f.bytes instanceof Blob ? await f.bytes.arrayBuffer() : (f.bytes as ArrayBuffer);
        const face = new FontFace(f.family, bytes, isRec(f.descriptors) ? (f.descriptors as FontFaceDescriptors) : undefined);
        document.fonts.add(await face.load());
      } catch {
        // a font that cannot be read is skipped
      }
    }
  }

  const onWindowMessage = (e: MessageEvent) => {
    if (port || e.source !== window.parent || !isRec(e.data) || e.data.type !== SETUP || !e.ports[0]) return;
    port = e.ports[0];
    window.removeEventListener('message', onWindowMessage);
    port.onmessage = onPortMessage;
    if (e.data.phone === true) document.documentElement.setAttribute('data-phone', '');
    const setup = e.data;
    work = work.then(() => takeFonts(setup.fonts));
    while (queued.length) port.postMessage(queued.shift());
  };
  window.addEventListener('message', onWindowMessage);

  for (const kind of ['pointerdown', 'keydown', 'touchstart']) {
    window.addEventListener(kind, () => send({ type: ACTIVITY, kind }), { capture: true, passive: true });
  }

  Object.defineProperty(window, 'brannocPanel', {
    value: Object.freeze({
      onRun(cb: (run: Rec) => void) {
        if (typeof cb !== 'function') return;
        drawers.push(cb);
        if (current) draw(current, cb);
      },
      save: (file: unknown) => ask('save', file),
      place: (file: unknown) => ask('place', file),
    }),
    writable: false,
    configurable: false,
  });

  window.parent.postMessage({ type: READY, nonce }, '*');
}

export const PANEL_FRAME_SCRIPT = `"use strict";(${panelFrameMain.toString()})();`;
