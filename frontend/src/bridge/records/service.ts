// Records of the application service: the state the window is drawn from,
// and what the page starts sessions with.
import { Catalog } from './catalog';
import { Project } from './project';
import { Record_, count, flag, listOf, text, texts } from './record';
import { CapsuleStatus, RuntimeStatus } from './runner';
import { Handle } from './session';
import { Settings } from './settings';

export class CatalogSourceStatus extends Record_ {
  source: string;
  catalogFile: string;
  loaded: boolean;
  pending: boolean;
  error: string;
  userMessage: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.source = text(s.source);
    this.catalogFile = text(s.catalogFile);
    this.loaded = flag(s.loaded);
    this.pending = flag(s.pending);
    this.error = text(s.error);
    this.userMessage = text(s.userMessage);
  }
}

export class AppState extends Record_ {
  catalog: Catalog;
  catalogStatus: CatalogSourceStatus;
  projects: Project[];
  settings: Settings;
  runtimeStatus: RuntimeStatus[];
  capsuleStatus: CapsuleStatus[];
  activeSessions: Handle[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.catalog = new Catalog(s.catalog);
    this.catalogStatus = new CatalogSourceStatus(s.catalogStatus);
    this.projects = listOf(Project, s.projects);
    this.settings = new Settings(s.settings);
    this.runtimeStatus = listOf(RuntimeStatus, s.runtimeStatus);
    this.capsuleStatus = listOf(CapsuleStatus, s.capsuleStatus);
    this.activeSessions = listOf(Handle, s.activeSessions);
  }
}

export class StartSessionRequest extends Record_ {
  projectId: string;
  capsuleId: string;
  provider: string;
  packagePolicy: string;
  requestedDocument: string;
  startingFiles: string[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.projectId = text(s.projectId);
    this.capsuleId = text(s.capsuleId);
    this.provider = text(s.provider);
    this.packagePolicy = text(s.packagePolicy);
    this.requestedDocument = text(s.requestedDocument);
    this.startingFiles = texts(s.startingFiles);
  }
}

export class WarnedStopResult extends Record_ {
  outcome: string;
  saved: boolean;
  ended: boolean;
  keptWork: boolean;
  errors: string[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.outcome = text(s.outcome);
    this.saved = flag(s.saved);
    this.ended = flag(s.ended);
    this.keptWork = flag(s.keptWork);
    this.errors = texts(s.errors);
  }
}

export class RuntimeResources extends Record_ {
  supported: boolean;
  memoryMb: number;
  diskGb: number;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.supported = flag(s.supported);
    this.memoryMb = count(s.memoryMb);
    this.diskGb = count(s.diskGb);
  }
}

export class WelcomeDialog extends Record_ {
  show: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.show = flag(s.show);
  }
}
