// Events from Tavrel to the page: the window calls window.__tavrelEmit(name,
// payload); over the browser bridge the page reads GET /__tavrel/events, a
// stream of server-sent events ("event: <name>", "data: <json>"), and reads
// it again after a drop.
import { bridgeToken, currentHost } from './transport';

export const EVENT = Object.freeze({
  AI_SERVICE_NOTICE: 'tavrel:ai-service-notice',
  SESSION_PAGE_OPEN: 'tavrel:session-page-open',
  SESSION_HEALTH: 'tavrel:session-health',
  DESKTOP_SAVE: 'tavrel:desktop-save',
  APP_DOWNLOAD_PROGRESS: 'tavrel:app-download-progress',
  DESKTOP_OPEN: 'tavrel:desktop-open',
  FILE_DROP: 'tavrel:file-drop',
  DIALOG: 'tavrel:dialog',
  DIALOG_CLOSED: 'tavrel:dialog-closed',
} as const);

// A listener may give a promise: emitAndWait waits for it.
export type EventHandler = (payload: unknown) => unknown;

const handlers = new Map<string, Set<EventHandler>>();

// Hands one event to its listeners; a listener that throws does not keep
// the others from hearing it.
export function emit(name: string, payload?: unknown): void {
  for (const h of [...(handlers.get(name) ?? [])]) {
    try {
      h(payload);
    } catch (e) {
      queueMicrotask(() => {
        throw e;
      });
    }
  }
}

// Hands one event to its listeners and waits until each has handled it
// (a listener's failure is its own).
export async function emitAndWait(name: string, payload?: unknown): Promise<void> {
  await Promise.all(
    [...(handlers.get(name) ?? [])].map(async (h) => {
      try {
        await h(payload);
      } catch (e) {
        console.warn(`a listener of ${name} failed`, e);
      }
    }),
  );
}

// Listens to one event; returns the function that stops listening.
export function subscribe(name: string, handler: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

// Reads a server-sent event stream's text into events, keeping what is not
// yet a whole event for the next chunk.
export class EventStreamParser {
  private buffer = '';
  constructor(private readonly deliver: (name: string, payload: unknown) => void) {}

  push(chunk: string): void {
    this.buffer += chunk.replace(/\r\n?/g, '\n');
    let end: number;
    while ((end = this.buffer.indexOf('\n\n')) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      this.block(block);
    }
  }

  private block(block: string): void {
    let name = 'message';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length === 0 && name === 'message') return;
    const text = data.join('\n');
    let payload: unknown = undefined;
    if (text !== '') {
      try {
        payload = JSON.parse(text);
      } catch {
        return; // a payload that is not JSON is dropped
      }
    }
    this.deliver(name, payload);
  }
}

let started = false;

// Starts taking events from the host; once per page.
export function startEvents(): void {
  if (started) return;
  started = true;
  window.__tavrelEmit = (name: string, payload?: unknown) => emit(name, payload);
  if (currentHost().kind === 'bridge') void readBridgeEvents(bridgeToken(location.hash));
}

async function readBridgeEvents(token: string): Promise<void> {
  let wait = 1000;
  for (;;) {
    try {
      const response = await fetch('/__tavrel/events', {
        headers: { Authorization: `Bearer ${token}`, Accept: 'text/event-stream' },
        cache: 'no-store',
      });
      if (response.status === 401) return; // a token that is refused stays refused
      if (response.ok && response.body) {
        wait = 1000;
        const parser = new EventStreamParser(emit);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(value);
        }
      }
    } catch {
      // the program went away or restarted: try again below
    }
    await new Promise((r) => setTimeout(r, wait));
    wait = Math.min(wait * 2, 10_000);
  }
}
