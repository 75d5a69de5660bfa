// A captured state's interactive preview, mounted in its own shadow part
// of the page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { reporter } from '../ui/errors';
import { mountHost, type ProjectPreviewAccess } from './host';
import type { PreparedCapture } from './prepare';
import type { MountHandle, SurfaceEvent } from './mount';
import { PREVIEW_PICTURE_ATTRIBUTE } from '../contract/previewManifest';

interface Props {
  projectId: string;
  capture: PreparedCapture;
  access: ProjectPreviewAccess;
  presentation: 'compact' | 'overview';
  mode: 'dark' | 'light';
  onOpenProject?: () => void;
}

export function PreviewSurface({ projectId, capture, access, presentation, mode, onOpenProject }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [reason, setReason] = useState('');
  const open = useRef(onOpenProject);
  open.current = onOpenProject;
  const preview = capture.projectPreview;
  useEffect(() => {
    if (!box.current || !preview) return;
    setPhase('loading');
    let handle: MountHandle | undefined;
    let lastError: SurfaceEvent | undefined;
    let live = true;
    void import('./kit').then((kit) => {
      if (!live || !box.current) return;
      handle = kit.mountPreparedProjectPreview({
        container: box.current,
        preview: preview.value,
        presentation,
        theme: { mode },
        locale: navigator.language,
        ...mountHost(access, preview.browserObjectReferences),
        onEvent: (e) => {
          if (e.type === 'error') lastError = e;
          if (e.type === 'request-host-action' && e.action === 'open-project') open.current?.();
        },
      });
      handle.ready.then(
        () => live && setPhase('ready'),
        (err: unknown) => {
          if (!live) return;
          setPhase('failed');
          setReason(err instanceof Error ? err.message : '');
          const detail = lastError && lastError.type === 'error' ? `: ${lastError.code}: ${lastError.message}` : '';
          reporter.report('preview', `Project ${projectId}, capture ${capture.id} (${presentation})${detail}`);
        },
      );
      if (document.hidden) handle.pause();
    });
    const visibility = () => (document.hidden ? handle?.pause() : handle?.resume());
    document.addEventListener('visibilitychange', visibility);
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', visibility);
      handle?.dispose();
    };
  }, [preview, presentation, mode, access, projectId, capture.id]);
  if (!preview) return null;
  return (
    <div class={`preview-surface ${presentation}`} data-ready={phase === 'ready' ? 'true' : 'false'} data-phase={phase} {...{ [PREVIEW_PICTURE_ATTRIBUTE]: capture.id }}>
      {phase === 'loading' && <p class="preview-note">Getting the preview ready…</p>}
      {phase === 'failed' && (
        <div class="preview-note" role="status">
          <p>This preview couldn't be shown.</p>
          {reason && <p class="preview-reason">{reason}</p>}
        </div>
      )}
      <div ref={box} class="preview-box" aria-hidden={phase !== 'ready'} hidden={phase === 'failed'} />
    </div>
  );
}
