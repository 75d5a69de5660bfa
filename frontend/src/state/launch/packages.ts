// The package calls the launch and the download queue share: the app's
// statuses merged into the page's list, and a pull watched by a download
// measure while it runs.
import { call } from '../../bridge/transport';
import { CapsuleStatus } from '../../bridge/records/runner';
import { listOf, plain } from '../../bridge/records/record';
import { capsuleStatus } from '../store';
import { beginAppMeasure, endAppMeasure } from './measures';

export async function readCapsuleStatuses(capsuleId: string, provider: string): Promise<CapsuleStatus[]> {
  const answer = await call('GetCapsuleStatus', capsuleId, provider);
  const list = Array.isArray(answer) ? listOf(CapsuleStatus, answer) : [new CapsuleStatus(answer)];
  const key = (s: CapsuleStatus) => `${s.provider}\u0000${s.capsuleId}`;
  const fresh = new Set(list.map(key));
  capsuleStatus.value = [...capsuleStatus.value.filter((s) => !fresh.has(key(s))), ...list];
  return list;
}

// A status read that failed leaves the app "unknown" with the reason, so
// that its rows do not wait on a check that ended; a status already known
// stays.
export function noteUnreadStatus(capsuleId: string, provider: string, e: unknown): void {
  if (capsuleStatus.value.some((s) => s.capsuleId === capsuleId && s.provider === provider)) return;
  const reason = (e instanceof Error ? e.message : String(e)).split('\n')[0].trim();
  const userMessage = reason ? `Tavrel couldn't check this package: ${reason}` : "Tavrel couldn't check this package.";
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
