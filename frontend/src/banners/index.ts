// The banners, the blocking screens and the Updates panel as the shell and
// the settings show them.
export { Banners, BlockingNotice, RequiredUpdateScreen, UpdatesPanel } from './Banners';
