// The app rail and the app status line as other views use them.
export { AppRail, AppStatusLine } from './AppRail';
