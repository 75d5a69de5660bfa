// What the launch layer shows over the stage: the launch's own screen.
export { LaunchScreen as LaunchLayer } from '../launch';
