// The workspace's frames and its dialogs as the shell mounts them.
export { WorkspaceFrames } from './WorkspaceFrames';
export { ReopenOfferLine, SendFileDialog } from './TabDialogs';
