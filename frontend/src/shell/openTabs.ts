// The tab list the page reports to the window (for its Tab menu and its
// title), sent again only when it changes.
import { call } from '../bridge/transport';
import { OpenTab } from '../bridge/records/app';

export interface TabSource {
  key: string;
  projectName: string;
  appName: string;
}

// The title the window's Tab menu and title bar show.
export function tabTitle(projectName: string, appName: string): string {
  return `${projectName} \u2014 ${appName}`;
}

// The title of a tab in the tab bar.
export function tabBarTitle(projectName: string, appName: string): string {
  return `${projectName} \u00b7 ${appName}`;
}

// The launch's progress for its tab's foot bar: finished stages plus the
// fraction done of a running download, over the four stages.
export const LAUNCH_STAGES: readonly (readonly string[])[] = [
  ['connecting-ai', 'preparing-runtime'],
  ['checking-package', 'downloading-workspace'],
  ['starting-workspace', 'opening-workspace', 'loading-workspace-ui'],
  ['connecting-stream', 'waiting-for-first-frame'],
];

export function launchProgress(phase: string, downloadFraction = 0): number {
  if (phase === 'ready') return 1;
  const stage = LAUNCH_STAGES.findIndex((s) => s.includes(phase));
  if (stage < 0) return 0;
  const extra = phase === 'downloading-workspace' ? Math.min(1, Math.max(0, downloadFraction)) : 0;
  return (stage + extra) / LAUNCH_STAGES.length;
}

export function openTabs(running: TabSource[], launching: TabSource | undefined, current: string): OpenTab[] {
  const tabs = [new OpenTab({ key: 'tavrel', title: 'Tavrel', app: false, current: current === 'tavrel' })];
  for (const t of [...running, ...(launching ? [launching] : [])])
    tabs.push(new OpenTab({ key: t.key, title: tabTitle(t.projectName, t.appName), app: true, current: current === t.key }));
  return tabs;
}

export class TabReporter {
  private last = '';
  constructor(private readonly send: (tabs: OpenTab[]) => Promise<unknown> = (tabs) => call('SetOpenTabs', tabs)) {}

  report(tabs: OpenTab[]): void {
    const json = JSON.stringify(tabs);
    if (json === this.last) return;
    this.last = json;
    this.send(tabs).catch((e) => console.warn('the Tab menu and window title were not updated', e));
  }
}
