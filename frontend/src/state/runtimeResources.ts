// The memory and disk the runtime offers for its apps, as read at the
// page's start; none until read.
import { signal } from '@preact/signals';

export const runtimeResources = signal<Record<string, unknown> | undefined>(undefined);
