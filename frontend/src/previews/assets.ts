// The asset runtime of one surface: declared assets resolved once, checked
// before use, and given object addresses that disposal revokes.
import { SURFACE_ERROR_CODE as C, SurfaceError } from './errors';
import { PREVIEW_BYTES_LIMIT, assetProblems, type AssetDeclaration } from './integrity';
import { Limiter, OnceEach } from './runtime';
import { asBytes } from './bytes';

export type ResolveAsset = (o: { assetId: string; declaration: AssetDeclaration; signal: AbortSignal }) => Promise<{ bytes: Uint8Array | ArrayBuffer }>;

export interface VerifiedAsset {
  id: string;
  declaration: AssetDeclaration;
  bytes: Uint8Array;
  url: string;
}

export class AssetRuntime {
  private once = new OnceEach<VerifiedAsset>(new Limiter(4));
  private urls: string[] = [];
  private disposed = false;

  constructor(
    private readonly assets: Record<string, AssetDeclaration>,
    private readonly resolveAsset: ResolveAsset,
    private readonly signal: AbortSignal,
  ) {
    const total = Object.values(assets).reduce((n, a) => n + (a.sizeBytes || 0), 0);
    if (total > PREVIEW_BYTES_LIMIT) throw new SurfaceError(C.assetIntegrity, `Preview assets exceed ${PREVIEW_BYTES_LIMIT} aggregate bytes`);
  }

  get(assetId: string): Promise<VerifiedAsset> {
    const declaration = Object.prototype.hasOwnProperty.call(this.assets, assetId) ? this.assets[assetId] : undefined;
    if (!declaration) return Promise.reject(new SurfaceError(C.invalidInput, `Preview asset ${assetId} is not declared`));
    const cancelled = () => new SurfaceError(C.aborted, `Preview asset resolution was cancelled for ${assetId}`);
    return this.once.get(assetId, async () => {
      if (this.disposed || this.signal.aborted) throw cancelled();
      let raw: unknown;
      try {
        raw = (await this.resolveAsset({ assetId, declaration, signal: this.signal }))?.bytes;
      } catch (e) {
        if (this.disposed || this.signal.aborted) throw cancelled();
        if (e instanceof SurfaceError) throw e;
        throw new SurfaceError(C.assetResolution, `Could not resolve preview asset ${assetId}`, e);
      }
      if (this.disposed || this.signal.aborted) throw cancelled();
      const bytes = asBytes(raw);
      if (!bytes) throw new SurfaceError(C.assetResolution, `Could not resolve preview asset ${assetId}`);
      const problems = await assetProblems(declaration, bytes);
      if (problems.length) throw new SurfaceError(C.assetIntegrity, `Preview asset integrity failed: ${problems.map((p) => `${assetId} ${p}`).join('; ')}`);
      if (this.disposed) throw cancelled();
      const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: declaration.mediaType }));
      this.urls.push(url);
      return { id: assetId, declaration, bytes, url };
    });
  }

  dispose() {
    this.disposed = true;
    for (const u of this.urls) URL.revokeObjectURL(u);
    this.urls = [];
  }
}
