// The home view: the projects on this computer and the apps Tavrel offers.
import { Boxes, FolderOpen } from 'lucide-preact';
import { AppIcon } from '../shell/AppIcon';
import { appState, busy } from '../shell/store';

const when = (iso: string) => {
  const t = Date.parse(iso);
  return Number.isFinite(t) && t > 0 ? new Date(t).toLocaleString() : '';
};

export function HomeView() {
  const state = appState.value;
  const projects = state?.projects ?? [];
  const capsules = state?.catalog.capsules ?? [];
  const appName = (id: string) => capsules.find((c) => c.id === id)?.name || '';
  return (
    <div class="view" data-testid="home-view">
      <div class="page">
        <div class="page-header">
          <div>
            <h1>Projects</h1>
            <p>Your work stays on this computer. Each project opens in the app it was made with.</p>
          </div>
        </div>
        <div class="card" aria-busy={busy.value === 'loading'}>
          {projects.length === 0 ? (
            <div class="empty-state">
              <div class="empty-icon" aria-hidden="true">
                <FolderOpen size={26} />
              </div>
              <h2>{busy.value === 'loading' ? 'Loading your projects' : 'No projects yet'}</h2>
              <p>A project holds the files of one piece of work, its saved states and what its app needs to open it again.</p>
            </div>
          ) : (
            <div class="list" role="list" aria-label="Projects">
              {projects.map((p) => (
                <div class="list-row" role="listitem" key={p.id}>
                  <div class="row-icon" aria-hidden="true">
                    <FolderOpen size={18} />
                  </div>
                  <div class="row-main">
                    <div class="row-title">{p.name || 'Untitled project'}</div>
                    <div class="row-sub">{[appName(p.capsuleId), when(p.updatedAt)].filter(Boolean).join(' \u00b7 ')}</div>
                  </div>
                </div>
              ))}
            </div>
          )}
        </div>
        <h2 class="section-title">Apps</h2>
        {capsules.length === 0 ? (
          <div class="card empty-state">
            <div class="empty-icon" aria-hidden="true">
              <Boxes size={26} />
            </div>
            <p>{state?.catalogStatus.userMessage || 'The app catalog is not loaded yet.'}</p>
          </div>
        ) : (
          <div class="app-grid">
            {capsules.map((c) => (
              <div class="card app-card" key={c.id}>
                <div class="row-icon" aria-hidden="true">
                  <AppIcon appId={c.appId} />
                </div>
                <div>
                  <div class="row-title">{c.name}</div>
                  <div class="row-sub">{c.description || c.version}</div>
                </div>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
