// The package calls the launch and the download queue share: the app's
// statuses merged into the page's list, and a pull watched by a download
// measure while it runs.
import { call, CallTimeout, callWithin } from '../../bridge/transport';
import { CapsuleStatus } from '../../bridge/records/runner';
import { listOf, plain } from '../../bridge/records/record';
import { capsuleStatus, mergeCapsuleStatuses } from '../store';
import { beginAppMeasure, endAppMeasure } from './measures';

// How long a status read for the views may take: past it the app shows as
// not checked (its check happens when it first opens), and a later answer
// still replaces that.
export const STATUS_READ_MS = 8_000;

// `withinMs` bounds the wait (a read for the views); without it the read
// waits as long as Tavrel takes (a download's or a launch's own).
export async function readCapsuleStatuses(capsuleId: string, provider: string, withinMs?: number): Promise<CapsuleStatus[]> {
  const answer = withinMs ? await callWithin(withinMs, 'GetCapsuleStatus', capsuleId, provider) : await call('GetCapsuleStatus', capsuleId, provider);
  const list = Array.isArray(answer) ? listOf(CapsuleStatus, answer) : [new CapsuleStatus(answer)];
  mergeCapsuleStatuses(list);
  return list;
}

// A status read that failed leaves the app "unknown" with the reason, so
// that its rows do not wait on a check that ended; a status already known
// stays.
export function noteUnreadStatus(capsuleId: string, provider: string, e: unknown): void {
  if (capsuleStatus.value.some((s) => s.capsuleId === capsuleId && s.provider === provider)) return;
  const reason = (e instanceof Error ? e.message : String(e)).split('\n')[0].trim();
  const userMessage =
    e instanceof CallTimeout
      ? "Tavrel couldn't check this package in time. It checks again when the app first opens."
      : reason
        ? `Tavrel couldn't check this package: ${reason}`
        : "Tavrel couldn't check this package.";
  capsuleStatus.value = [...capsuleStatus.value, new CapsuleStatus({ capsuleId, provider, state: 'unknown', available: false, userMessage })];
}

// The capsule's status among those answered: this provider's, else any of
// the capsule's, else the first.
export function statusFor(list: CapsuleStatus[], capsuleId: string, provider: string): CapsuleStatus | undefined {
  return list.find((s) => s.capsuleId === capsuleId && s.provider === provider) ?? list.find((s) => s.capsuleId === capsuleId) ?? list[0];
}

export async function pullWithMeasure(capsuleId: string, provider: string): Promise<Record<string, unknown>> {
  beginAppMeasure(capsuleId);
  try {
    return plain(await call('PullCapsule', capsuleId, provider));
  } finally {
    endAppMeasure(capsuleId);
  }
}
