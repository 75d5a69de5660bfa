// The app rail, the app status line and how an app shows in the catalog, as
// other views use them.
export { AppRail, AppStatusLine } from './AppRail';
export { shownApp } from './catalogView';
