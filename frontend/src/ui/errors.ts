// The sink of every error the page catches: described, cut, rate-limited
// and sent to Tavrel, which logs it (and keeps a crash report of a drawing
// failure).
import { call } from '../bridge/transport';
import { SlidingWindow } from './rateLimit';

export type ErrorKind = 'render' | 'script' | 'promise' | 'keyboard' | 'preview';

export const REPORT_LIMIT = 10;
export const REPORT_WINDOW_MS = 60_000;
export const REPORT_MAX_CHARS = 8000;

export interface ErrorReport {
  kind: ErrorKind;
  message: string;
  detail: string;
}

const cut = (s: string) => (s.length > REPORT_MAX_CHARS ? s.slice(0, REPORT_MAX_CHARS) : s);

function asText(v: unknown): string {
  if (typeof v === 'string') return v;
  try {
    const json = JSON.stringify(v);
    if (json !== undefined) return json;
  } catch {
    // fall through
  }
  return String(v);
}

export function describeError(kind: ErrorKind, error: unknown, context?: string): ErrorReport {
  const isError = error instanceof Error;
  const message = isError ? `${error.name}: ${error.message}` : asText(error);
  let detail = isError ? (error.stack ?? '') : '';
  if (context) detail = detail ? `${detail}\n${context}` : context;
  return { kind, message: cut(message), detail: cut(detail) };
}

export type ReportSender = (report: ErrorReport) => Promise<unknown>;

export class ErrorReporter {
  private readonly window: SlidingWindow;
  constructor(
    private readonly send: ReportSender,
    now: () => number = () => Date.now(),
  ) {
    this.window = new SlidingWindow(REPORT_LIMIT, REPORT_WINDOW_MS, now);
  }

  // Reports one error; gives whether it was sent. Drawing failures always
  // pass; the others at most ten a minute.
  report(kind: ErrorKind, error: unknown, context?: string): boolean {
    if (kind !== 'render' && !this.window.take()) return false;
    const r = describeError(kind, error, context);
    this.send(r).catch((e) => console.warn('Tavrel could not record a window error', e));
    return true;
  }
}

export const reporter = new ErrorReporter((r) => call('ReportWindowError', r.kind, r.message, r.detail));

// Window errors and unhandled rejections go to the reporter.
export function listenForPageErrors(target: Window = window, sink: ErrorReporter = reporter): void {
  target.addEventListener('error', (e: ErrorEvent) => {
    sink.report('script', e.error ?? e.message, e.filename ? `at ${e.filename}:${e.lineno}:${e.colno}` : undefined);
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    sink.report('promise', e.reason);
  });
}
