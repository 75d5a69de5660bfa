// The error line and the notice line.
import { errorLine, noticeLine } from './store';

export const NOTICE_MS = 5000;
export const UNEXPECTED = 'Tavrel hit an unexpected error.';

// The text a failure is shown by.
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message || UNEXPECTED;
  if (typeof failure === 'string') return failure;
  return UNEXPECTED;
}

export function showError(failure: unknown): void {
  errorLine.value = failureText(failure);
}

export function dismissError(): void {
  errorLine.value = '';
}

let noticeTimer: ReturnType<typeof setTimeout> | undefined;

// Shows a notice for five seconds from the last time it was set.
export function showNotice(text: string): void {
  noticeLine.value = text;
  if (noticeTimer !== undefined) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    noticeTimer = undefined;
    noticeLine.value = '';
  }, NOTICE_MS);
}

export function clearLines(): void {
  errorLine.value = '';
  noticeLine.value = '';
  if (noticeTimer !== undefined) clearTimeout(noticeTimer);
  noticeTimer = undefined;
}
