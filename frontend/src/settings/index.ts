// The settings view and the first-run welcome as the shell mounts them.
export { SettingsView } from './SettingsView';
export { WelcomeDialog } from './WelcomeDialog';
