// The settings record.
import { Record_, count, flag, text } from './record';

export const APPEARANCES = ['brannoc-light', 'brannoc-dark', 'system'] as const;
export type Appearance = (typeof APPEARANCES)[number];

export class Settings extends Record_ {
  appearance: string;
  provider: string;
  agentProvider: string;
  agentModel: string;
  agentBaseUrl: string;
  tavrelWorkerUrl: string;
  projectRoot: string;
  capsuleRegistry: string;
  catalogFile: string;
  runtimeMemoryMb: number;
  runtimeDiskGb: number;
  usageReportsOff: boolean;
  welcomeDone: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.appearance = text(s.appearance);
    this.provider = text(s.provider);
    this.agentProvider = text(s.agentProvider);
    this.agentModel = text(s.agentModel);
    this.agentBaseUrl = text(s.agentBaseUrl);
    this.tavrelWorkerUrl = text(s.tavrelWorkerUrl);
    this.projectRoot = text(s.projectRoot);
    this.capsuleRegistry = text(s.capsuleRegistry);
    this.catalogFile = text(s.catalogFile);
    this.runtimeMemoryMb = count(s.runtimeMemoryMb);
    this.runtimeDiskGb = count(s.runtimeDiskGb);
    this.usageReportsOff = flag(s.usageReportsOff);
    this.welcomeDone = flag(s.welcomeDone);
  }
}
