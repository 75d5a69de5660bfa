// The previews as other views show them: the surface and the project page's
// previews. The kit behind them loads when a page first needs it.
export { PreviewSurface } from './PreviewSurface';
export { prepareProjectPreviews, projectPreviews } from './pagePreviews';
