// The tab list the page reports to the window (for its Tab menu and its
// title), sent again only when it changes.
import { call } from '../bridge/transport';
import { OpenTab } from '../bridge/records/app';

export interface TabSource {
  key: string;
  projectName: string;
  appName: string;
}

export function tabTitle(projectName: string, appName: string): string {
  return `${projectName} \u2014 ${appName}`;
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
