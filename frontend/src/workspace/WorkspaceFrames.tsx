// The place of the running apps' frames. Each app's frame carries
// data-session-frame with its session id, which the focus rules look for.
import { view } from '../shell/store';

export function WorkspaceFrames() {
  return <div class="workspace-frames" hidden={view.value !== 'workspace'} data-testid="workspace-frames" />;
}
