// The server's notices: the list, the ids the user dismissed (kept in local
// storage) and the first blocking one.
import { computed, signal } from '@preact/signals';
import { call as bridgeCall } from '../bridge/transport';
import { Notice } from '../bridge/records/notices';
import { listOf } from '../bridge/records/record';

export const DISMISSED_KEY = 'tavrel.dismissedNotices';

export function readDismissed(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): string[] {
  try {
    const v = JSON.parse(storage?.getItem(DISMISSED_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// The ids kept after dismissing one: those of notices still listed, and it.
export function dismissedAfter(before: string[], id: string, listed: Notice[]): string[] {
  const current = new Set(listed.map((n) => n.id));
  return [...new Set([...before.filter((x) => current.has(x)), id])];
}

export const notices = signal<Notice[]>([]);
export const dismissedNotices = signal<string[]>(readDismissed());

export const blockingNotice = computed(() => notices.value.find((n) => n.level === 'blocking'));
export const shownNotices = computed(() => notices.value.filter((n) => n.level !== 'blocking' && !dismissedNotices.value.includes(n.id)));

export async function checkNotices(call: (op: string) => Promise<unknown> = bridgeCall): Promise<void> {
  try {
    notices.value = listOf(Notice, await call('CheckNotices'));
  } catch (e) {
    console.warn('Tavrel could not ask its server for notices', e);
  }
}

export function dismissNotice(id: string): void {
  const next = dismissedAfter(dismissedNotices.value, id, notices.value);
  dismissedNotices.value = next;
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify(next));
  } catch (e) {
    console.warn('Tavrel could not remember a dismissed notice', e);
  }
}
