// Window operations: one at a time, named by the busy state while they
// run, their failure on the error line, the busy state back to idle
// whatever the outcome.
import { busy, type Busy } from './store';
import { clearLines, showError } from './messages';

export async function runBusy<T>(name: Busy, operation: () => Promise<T>, options: { keepLines?: boolean } = {}): Promise<T | undefined> {
  if (!options.keepLines) clearLines();
  busy.value = name;
  try {
    return await operation();
  } catch (e) {
    showError(e);
    return undefined;
  } finally {
    busy.value = 'idle';
  }
}
