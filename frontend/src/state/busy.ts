// Window operations: one at a time, named by the busy state while they
// run, their failure on the error line. The busy state is held: whoever
// set it last owns it, and only the owner's end returns it to idle, so an
// operation that ends after another took over leaves the other's state.
import { busy, isIdle, type Busy } from './store';
import { clearLines, showError } from './messages';

export interface BusyHold {
  // Idle again, when this hold still owns the state.
  release(): void;
  readonly owns: boolean;
}

let owner: object | undefined;

export function holdBusy(name: Busy): BusyHold {
  const me = {};
  owner = me;
  busy.value = name;
  return {
    release() {
      if (owner !== me) return;
      owner = undefined;
      busy.value = 'idle';
    },
    get owns() {
      return owner === me;
    },
  };
}

export async function runBusy<T>(name: Busy, operation: () => Promise<T>, options: { keepLines?: boolean } = {}): Promise<T | undefined> {
  if (!options.keepLines) clearLines();
  const hold = holdBusy(name);
  try {
    return await operation();
  } catch (e) {
    showError(e);
    return undefined;
  } finally {
    hold.release();
  }
}

// Resolves once no operation runs (at once when none does).
export function whenIdle(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const stop = isIdle.subscribe((idle) => {
      if (!idle || done) return;
      done = true;
      resolve();
      queueMicrotask(() => stop());
    });
  });
}
