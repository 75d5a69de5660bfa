// The home view as the shell mounts it.
export { HomeView } from './HomeView';
