// The kit's two error families: one for preparing a session's previews,
// one for mounting a surface.
export const SESSION_PREPARATION_ERROR_CODE = Object.freeze({
  sessionNotFound: 'session-not-found',
  invalidSession: 'invalid-session',
  unsupportedSession: 'unsupported-session',
  noPublishableCaptures: 'no-publishable-captures',
  hostFailure: 'host-failure',
  aborted: 'aborted',
  unsupportedEnvironment: 'unsupported-environment',
  invalidSessionUpload: 'invalid-session-upload',
  unsupportedSessionUpload: 'unsupported-session-upload',
} as const);

export const SESSION_PREPARATION_DIAGNOSTIC_CODE = Object.freeze({
  captureInvalid: 'capture-invalid',
  captureObjectUnavailable: 'capture-object-unavailable',
  screenshotInvalid: 'screenshot-invalid',
  previewInvalid: 'preview-invalid',
  previewUnsupported: 'preview-unsupported',
  previewObjectUnavailable: 'preview-object-unavailable',
  sessionRestoreUnreadable: 'session-restore-unreadable',
} as const);

export const SESSION_PREPARATION_LIMIT = Object.freeze({
  sessionDocumentBytes: 4_194_304,
  previewManifestBytes: 2_097_152,
  screenshotBytes: 26_214_400,
});

export class SessionPreparationError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly cause?: unknown,
  ) {
    super(message);
    this.name = 'SessionPreparationError';
  }
}

export const SURFACE_ERROR_CODE = Object.freeze({
  aborted: 'aborted',
  assetIntegrity: 'asset-integrity',
  assetResolution: 'asset-resolution',
  invalidInput: 'invalid-input',
  unsupportedSurface: 'unsupported-surface',
} as const);

export class SurfaceError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly cause?: unknown,
  ) {
    super(message);
    this.name = 'SurfaceError';
  }
}
