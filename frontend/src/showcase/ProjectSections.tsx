// The project page's showcase and captured states, read when the project
// is chosen and whenever it changes.
import { useEffect } from 'preact/hooks';
import type { Project } from '../bridge/records/project';
import { appState } from '../state/store';
import { appShowsPreview } from '../contract/previewManifest';
import { CapturedStates } from './CapturedStates';
import { Showcase } from './Showcase';
import { loadCaptured, loadShowcase } from './state';
import './showcase.css';

export function ProjectSections({ project }: { project: Project }) {
  const appId = appState.value?.catalog.capsules.find((c) => c.id === project.capsuleId)?.appId ?? '';
  useEffect(() => {
    void loadShowcase(project.id);
    void loadCaptured(project.id);
  }, [project.id, project.updatedAt]);
  return (
    <>
      <Showcase project={project} />
      <CapturedStates project={project} showsPreview={appShowsPreview(appId)} />
    </>
  );
}
