// The one way the page reaches Tavrel: bound operations by name with
// positional arguments, answered by a promise of the result.
//
// Two hosts carry the operations, and the rest of the page cannot tell them
// apart:
//
// 1. The desktop window. It registers a script message handler with reply
//    named "tavrel" and, before the page's scripts run, sets
//    `window.__tavrelSecret` to the run's secret (top frame only). A call is
//      window.webkit.messageHandlers.tavrel.postMessage({op, args, secret})
//    where `op` is the operation's name, `args` the JSON array of its
//    arguments and `secret` the run's secret; the handler's reply resolves
//    that promise with {ok: true, result} or {ok: false, error: "<message>"}.
//    Events reach the page by the window evaluating
//      window.__tavrelEmit(name, payload)
//    in the top frame (see events.ts).
//
// 2. The browser bridge, on a loopback port. The page finds the bridge's
//    token in its own address fragment ("#bridge=<token>") and sends
//      POST /__tavrel/call/<op>   body: the JSON array of arguments
//      Authorization: Bearer <token>
//    which answers {ok: true, result} or {ok: false, error}. Events come from
//    GET /__tavrel/events with the same header, as server-sent events.

export interface CallAnswer {
  ok: boolean;
  result?: unknown;
  error?: string;
}

export interface Host {
  readonly kind: 'window' | 'bridge';
  // `signal` ends a call the page no longer waits for, where the host can.
  call(op: string, args: unknown[], signal?: AbortSignal): Promise<CallAnswer>;
}

interface WindowHandler {
  postMessage(message: { op: string; args: unknown[]; secret: string }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tavrel?: WindowHandler } };
    __tavrelSecret?: string;
    __tavrelEmit?: (name: string, payload?: unknown) => void;
  }
}

// An operation's failure, carrying the message the host gave.
export class CallError extends Error {
  constructor(
    readonly op: string,
    message: string,
  ) {
    super(message);
    this.name = 'CallError';
  }
}

const asAnswer = (value: unknown): CallAnswer => {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return { ok: false, error: 'Tavrel answered in a form the page cannot read.' };
    }
  }
  if (v !== null && typeof v === 'object' && typeof (v as CallAnswer).ok === 'boolean') return v as CallAnswer;
  return { ok: false, error: 'Tavrel answered in a form the page cannot read.' };
};

export function windowHost(handler: WindowHandler, secret: string): Host {
  return {
    kind: 'window',
    async call(op, args) {
      return asAnswer(await handler.postMessage({ op, args, secret }));
    },
  };
}

// The bridge's token from an address fragment such as "#bridge=abc".
export function bridgeToken(hash: string): string {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  return params.get('bridge') ?? '';
}

// The pauses before a request whose connection failed is sent again. A
// browser drops the requests still waiting for a connection when the
// computer's network changes (as it does when podman brings up or takes
// down a session's bridge); those never reached Tavrel, so a second try is
// safe, and a Tavrel that has gone fails every try.
export const RESEND_PAUSES_MS = [150, 600];

async function fetchResending(fetchImpl: typeof fetch, url: string, init: RequestInit, pauses = RESEND_PAUSES_MS): Promise<Response> {
  for (let i = 0; ; i++) {
    try {
      return await fetchImpl(url, init);
    } catch (e) {
      if (i >= pauses.length || init.signal?.aborted) throw e;
      await new Promise((r) => setTimeout(r, pauses[i]));
    }
  }
}

export function bridgeHost(token: string, base = '', fetchImpl: typeof fetch = (...a) => fetch(...a), pauses = RESEND_PAUSES_MS): Host {
  return {
    kind: 'bridge',
    async call(op, args, signal) {
      let response: Response;
      try {
        response = await fetchResending(fetchImpl, `${base}/__tavrel/call/${encodeURIComponent(op)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify(args),
          cache: 'no-store',
          signal,
        }, pauses);
      } catch {
        return { ok: false, error: 'Tavrel is not answering. Is it still running?' };
      }
      if (response.status === 401) return { ok: false, error: "The page's access to Tavrel was refused. Open Tavrel's address again." };
      if (response.status === 404) return { ok: false, error: `Tavrel has no operation ${op}.` };
      const text = await response.text();
      return asAnswer(text);
    },
  };
}

// A request to one of the browser bridge's own routes (its file dialogs
// and drops), with the page's token; they answer {ok, result} or {ok: false,
// error} as calls do. Only the bridge has them.
export async function bridgeRoute<T = unknown>(route: string, init: RequestInit = {}, json = true): Promise<T> {
  const token = bridgeToken(typeof location !== 'undefined' ? location.hash : '');
  let response: Response;
  try {
    response = await fetchResending((...a) => fetch(...a), route, {
      ...init,
      headers: { ...(init.headers as Record<string, string> | undefined), Authorization: `Bearer ${token}` },
      cache: 'no-store',
    });
  } catch {
    throw new CallError(route, 'Tavrel is not answering. Is it still running?');
  }
  if (response.status === 401) throw new CallError(route, "The page's access to Tavrel was refused. Open Tavrel's address again.");
  if (!json && response.ok) return (await response.blob()) as T;
  const answer = asAnswer(await response.text());
  if (!answer.ok) throw new CallError(route, answer.error ?? 'Tavrel hit an unexpected error.');
  return answer.result as T;
}

// Whether the page runs over the browser bridge (not in the window).
export const inBrowser = () => currentHost().kind === 'bridge';

let host: Host | undefined;

// The host the page runs in: the window's handler when there is one, else
// the bridge.
export function currentHost(): Host {
  if (!host) {
    const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.tavrel : undefined;
    host = handler
      ? windowHost(handler, window.__tavrelSecret ?? '')
      : bridgeHost(bridgeToken(typeof location !== 'undefined' ? location.hash : ''));
  }
  return host;
}

// For tests and for a host that comes up after the page.
export function setHost(h: Host | undefined): void {
  host = h;
}

// The operations that may ask the user in a dialog on the way: the file
// choices ("Choose…") and saving an app's file on this computer.
export const opensDialog = (op: string) => op.startsWith('Choose') || op === 'SaveSessionFileAs';
let dialogCalls = 0;
// How many of this page's calls that may show a dialog are under way.
export const dialogCallsUnderWay = () => dialogCalls;

// Calls a bound operation. Resolves with its result, rejects with a
// CallError holding the operation's error message.
export async function call<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  const counted = opensDialog(op);
  if (counted) dialogCalls++;
  try {
    const answer = await currentHost().call(op, args);
    if (!answer.ok) throw new CallError(op, answer.error ?? 'Tavrel hit an unexpected error.');
    return answer.result as T;
  } finally {
    if (counted) dialogCalls--;
  }
}

// A call the page waits for at most `ms`: then it rejects with a
// CallTimeout and the bridge's request ends, so that it holds none of the
// browser's few connections to Tavrel.
export class CallTimeout extends CallError {
  constructor(op: string, readonly ms: number) {
    super(op, `Tavrel did not answer within ${Math.round(ms / 1000)} seconds.`);
    this.name = 'CallTimeout';
  }
}

export async function callWithin<T = unknown>(ms: number, op: string, ...args: unknown[]): Promise<T> {
  const stop = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      stop.abort();
      reject(new CallTimeout(op, ms));
    }, ms);
  });
  try {
    const answer = await Promise.race([currentHost().call(op, args, stop.signal), late]);
    if (!answer.ok) throw new CallError(op, answer.error ?? 'Tavrel hit an unexpected error.');
    return answer.result as T;
  } finally {
    clearTimeout(timer);
  }
}
