// The app rail and the download queue as other views use them.
export { AppRail, AppStatusLine } from './AppRail';
export { requestDownload, stopDownload, removeDownload, downloadAgain, queue as downloadQueue } from './downloads';
