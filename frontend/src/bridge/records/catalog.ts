// Records of the capsule catalog.
import { Record_, count, flag, listOf, text, texts } from './record';

export class Contract extends Record_ {
  startupHealthRoute: string;
  agentHealthRoute: string;
  browserEntryPath: string;
  containerPort: number;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.startupHealthRoute = text(s.startupHealthRoute);
    this.agentHealthRoute = text(s.agentHealthRoute);
    this.browserEntryPath = text(s.browserEntryPath);
    this.containerPort = count(s.containerPort);
  }
}

export class Resources extends Record_ {
  memoryMb: number;
  diskMb: number;
  gpu: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.memoryMb = count(s.memoryMb);
    this.diskMb = count(s.diskMb);
    this.gpu = flag(s.gpu);
  }
}

export class PlatformImage extends Record_ {
  platform: string;
  image: string;
  digest: string;
  downloadSizeBytes: number;
  installSizeBytes: number;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.platform = text(s.platform);
    this.image = text(s.image);
    this.digest = text(s.digest);
    this.downloadSizeBytes = count(s.downloadSizeBytes);
    this.installSizeBytes = count(s.installSizeBytes);
  }
}

export class Capsule extends Record_ {
  id: string;
  appId: string;
  displayName: string;
  tavrelName: string;
  description: string;
  version: string;
  fileTypes: string[];
  createModes: string[];
  contract: Contract;
  requires: Resources;
  platformImages: PlatformImage[];
  opensRequestedDocument: boolean;
  takesStartingFiles: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.id = text(s.id);
    this.appId = text(s.appId);
    this.displayName = text(s.displayName);
    this.tavrelName = text(s.tavrelName);
    this.description = text(s.description);
    this.version = text(s.version);
    this.fileTypes = texts(s.fileTypes);
    this.createModes = texts(s.createModes);
    this.contract = new Contract(s.contract);
    this.requires = new Resources(s.requires);
    this.platformImages = listOf(PlatformImage, s.platformImages);
    this.opensRequestedDocument = flag(s.opensRequestedDocument);
    this.takesStartingFiles = flag(s.takesStartingFiles);
  }

  // The name the user sees: the display name, which the page rewrites by
  // its display rules when it takes the catalog in.
  get name(): string {
    return this.displayName || this.tavrelName || this.appId || this.id;
  }
}

export class Catalog extends Record_ {
  capsules: Capsule[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.capsules = listOf(Capsule, s.capsules);
  }
}

