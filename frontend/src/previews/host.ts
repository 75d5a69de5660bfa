// The page's side of the kit: project objects read through the
// preview-object route, and only the objects the access lists.
import { OBJECTS_PREFIX, SESSION_DOCUMENT_PATH, HEX64 } from './bytes';

export const PREVIEW_ROUTE = '/tavrel-preview-objects/';

export interface ProjectPreviewAccess {
  projectId: string;
  objects: { path: string; sizeBytes: number }[];
  route: string;
  accessHeader: string;
  accessToken: string;
}

export const isPreviewObjectPath = (p: string) =>
  p === SESSION_DOCUMENT_PATH || (p.startsWith(OBJECTS_PREFIX) && HEX64.test(p.slice(OBJECTS_PREFIX.length)));

// The access as the page may use it, or nothing: the route must be the
// page's own preview-object route for the project.
export function checkedAccess(a: unknown): ProjectPreviewAccess | undefined {
  if (!a || typeof a !== 'object') return undefined;
  const r = a as Record<string, unknown>;
  if (typeof r.projectId !== 'string' || typeof r.route !== 'string' || typeof r.accessHeader !== 'string' || typeof r.accessToken !== 'string') return undefined;
  if (r.route !== `${PREVIEW_ROUTE}${encodeURIComponent(r.projectId)}/`) return undefined;
  const objects = (Array.isArray(r.objects) ? r.objects : [])
    .filter((o): o is { path: string; sizeBytes: number } => !!o && typeof o.path === 'string' && typeof o.sizeBytes === 'number' && isPreviewObjectPath(o.path));
  return { projectId: r.projectId, objects, route: r.route, accessHeader: r.accessHeader, accessToken: r.accessToken };
}

export async function readPreviewObject(access: ProjectPreviewAccess, path: string, signal?: AbortSignal, fetchImpl: typeof fetch = (...a) => fetch(...a)): Promise<Uint8Array> {
  if (!isPreviewObjectPath(path)) throw new Error(`Tavrel refuses to read ${path}: it is not a preview object.`);
  const answer = await fetchImpl(access.route + path, { headers: { [access.accessHeader]: access.accessToken }, cache: 'no-store', signal, credentials: 'omit' });
  if (!answer.ok) throw new Error(`Tavrel could not read the preview object ${path} (HTTP ${answer.status}).`);
  return new Uint8Array(await answer.arrayBuffer());
}

// The preparation host of one access.
export function preparationHost(access: ProjectPreviewAccess, fetchImpl?: typeof fetch) {
  const listed = new Map(access.objects.map((o) => [o.path, o.sizeBytes]));
  return {
    resolveProjectObject: ({ path }: { path: string }) =>
      listed.has(path) ? { reference: path, sizeBytes: listed.get(path)!, read: ({ signal }: { signal: AbortSignal }) => readPreviewObject(access, path, signal, fetchImpl) } : undefined,
    storeCaptureScreenshot: ({ sourceReference }: { sourceReference: string }) => sourceReference,
  };
}

// The mount host of one prepared capture: only its own references.
export function mountHost(access: ProjectPreviewAccess, references: string[], fetchImpl?: typeof fetch) {
  const allowed = new Set(references.filter(isPreviewObjectPath));
  return {
    parseReference: ({ reference }: { reference: string }) => (allowed.has(reference) ? reference : undefined),
    resolveObject: async ({ reference, signal }: { reference: string; signal: AbortSignal }) => ({ bytes: await readPreviewObject(access, reference, signal, fetchImpl) }),
  };
}
