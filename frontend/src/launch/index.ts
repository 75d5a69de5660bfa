// The launch's screen as other views show it.
export { LaunchScreen } from './LaunchScreen';
