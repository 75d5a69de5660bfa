// The runtime's readiness for the chosen app, read for that app.
import { call } from '../bridge/transport';
import { RuntimeStatus } from '../bridge/records/runner';
import { listOf } from '../bridge/records/record';
import { setRuntimeStatus } from './store';

// Never fails: a read that goes wrong keeps what the page holds.
export async function readRuntimeStatus(capsuleId: string): Promise<void> {
  if (!capsuleId) return;
  try {
    setRuntimeStatus(capsuleId, listOf(RuntimeStatus, await call('GetRuntimeStatus', capsuleId)));
  } catch (e) {
    console.warn(`Tavrel could not read the runtime's state for ${capsuleId}`, e);
  }
}
