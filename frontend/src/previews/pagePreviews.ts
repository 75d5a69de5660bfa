// The page's preparation of a project's captured-state previews: one at a
// time, unchanged captures kept as they were so their surfaces stay.
import { signal } from '@preact/signals';
import { call } from '../bridge/transport';
import { reporter } from '../ui/errors';
import { checkedAccess, preparationHost, type ProjectPreviewAccess } from './host';
import type { PreparationResult, PreparedCapture } from './prepare';

export interface ProjectPreviews {
  projectId: string;
  preparing: boolean;
  access?: ProjectPreviewAccess;
  captures: PreparedCapture[];
}

export const projectPreviews = signal<ProjectPreviews>({ projectId: '', preparing: false, captures: [] });

let running: AbortController | undefined;

export const diagnosticsText = (projectId: string, result: PreparationResult) =>
  `Some of project ${projectId}'s captured states have no preview: ${result.diagnostics.map((d) => (d.captureId ? `${d.code} (${d.captureId})` : d.code)).join(', ')}`;

// Keeps the earlier record of each capture that did not change.
export function keepUnchanged(before: PreparedCapture[], after: PreparedCapture[]): PreparedCapture[] {
  const kept = new Map(before.map((c) => [c.id, c]));
  return after.map((c) => {
    const old = kept.get(c.id);
    return old && JSON.stringify(old) === JSON.stringify(c) ? old : c;
  });
}

export async function prepareProjectPreviews(projectId: string): Promise<void> {
  running?.abort(new Error('a newer preparation started'));
  const abort = new AbortController();
  running = abort;
  const before = projectPreviews.value.projectId === projectId ? projectPreviews.value.captures : [];
  projectPreviews.value = { projectId, preparing: true, captures: before, access: projectPreviews.value.projectId === projectId ? projectPreviews.value.access : undefined };
  const done = (v: Omit<ProjectPreviews, 'projectId' | 'preparing'>) => {
    if (running === abort) projectPreviews.value = { projectId, preparing: false, ...v };
  };
  try {
    const access = checkedAccess(await call('GetProjectPreviewAccess', projectId));
    if (abort.signal.aborted) return;
    if (!access || access.objects.length === 0) return done({ captures: [] });
    const kit = await import('./kit');
    try {
      const result = await kit.prepareSession({ ...preparationHost(access), signal: abort.signal });
      if (abort.signal.aborted) return;
      if (result.diagnostics.length) reporter.report('preview', diagnosticsText(projectId, result));
      done({ access, captures: keepUnchanged(before, result.captures) });
    } catch (e) {
      if (abort.signal.aborted) return;
      const code = (e as { code?: string }).code;
      if (code !== 'no-publishable-captures') reporter.report('preview', `Project ${projectId}'s previews could not be prepared`, e instanceof Error ? e.message : String(e));
      done({ access, captures: [] });
    }
  } catch (e) {
    if (abort.signal.aborted) return;
    console.warn(`Tavrel could not read project ${projectId}'s preview access`, e);
    done({ captures: [] });
  }
}
