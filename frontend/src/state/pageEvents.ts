// What the page does with Tavrel's events. Payloads without the expected
// shape are dropped without a word.
import { EVENT, subscribe } from '../bridge/events';
import { SessionHealth } from '../bridge/records/session';
import { showError, showNotice } from './messages';

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';

export type PageLine = { kind: 'notice' | 'error'; text: string };

// The line a desktop save shows, or nothing.
export function desktopSaveLine(payload: unknown): PageLine | undefined {
  if (!isRecord(payload) || !isText(payload.projectId) || !isText(payload.file)) return undefined;
  const file = payload.file;
  switch (payload.outcome) {
    case 'kept-both':
      return {
        kind: 'notice',
        text: `${file} changed outside Tavrel, so Tavrel kept both: its version is "${isText(payload.keptAs) ? payload.keptAs : ''}", beside it, and Tavrel saves there from now on.`,
      };
    case 'file-gone':
      return {
        kind: 'notice',
        text: `${file} is no longer where Tavrel opened it, so Tavrel keeps your changes in the project. Export them from its Files to save a copy.`,
      };
    case 'failed': {
      const error = isText(payload.error) && payload.error !== '' ? payload.error : 'unknown error';
      return { kind: 'error', text: `Tavrel couldn't save into ${file}: ${error}. Your changes are kept in the project.` };
    }
    default:
      return undefined;
  }
}

export function aiNoticeLine(payload: unknown): PageLine | undefined {
  if (!isRecord(payload) || !isText(payload.message) || payload.message.trim() === '') return undefined;
  return { kind: 'error', text: payload.message };
}

// The health record with missing texts empty, no "since", no soft offer and
// only text host actions; nothing without a session id.
export function normaliseHealth(payload: unknown): SessionHealth | undefined {
  if (!isRecord(payload) || !isText(payload.sessionId) || payload.sessionId === '') return undefined;
  return new SessionHealth(payload);
}

// Later views (tabs, launch, rail) take the events that are theirs here.
export const healthListeners = new Set<(h: SessionHealth) => void>();

const show = (line: PageLine | undefined) => {
  if (!line) return;
  if (line.kind === 'notice') showNotice(line.text);
  else showError(line.text);
};

export function listenToPageEvents(): void {
  subscribe(EVENT.DESKTOP_SAVE, (p) => show(desktopSaveLine(p)));
  subscribe(EVENT.AI_SERVICE_NOTICE, (p) => show(aiNoticeLine(p)));
  subscribe(EVENT.SESSION_HEALTH, (p) => {
    const h = normaliseHealth(p);
    if (h) healthListeners.forEach((l) => l(h));
  });
}
