// The launch as other views use it.
export { LaunchScreen } from './LaunchScreen';
export {
  launchState, launch, cancelLaunch, retryLaunch, closeLaunch, onWorkspaceLaunchMessage, LAUNCH_TAB, takeQueuedPrompt,
  type LaunchState, type LaunchOptions, type WorkspaceLaunchMessage, type QueuedPrompt,
} from './launchState';
