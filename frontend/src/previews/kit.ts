// The preview-surface kit, loaded by the page when a project page first
// needs it.
export { prepareSession } from './prepare';
export { mountPreparedProjectPreview, mountSurface } from './mount';
export { SessionPreparationError, SurfaceError } from './errors';
