// Checks a session preview document against its schema, version 1 or 2.
import type { ErrorObject, ValidateFunction } from 'ajv/dist/2020';
import * as first from 'virtual:session-preview-validators';
import * as all from 'virtual:session-preview-validators-all';

export const SESSION_PREVIEW_MEDIA_TYPE = 'application/vnd.brannoc.session-preview+json';
export const SESSION_PREVIEW_SCHEMA_NAME = 'brannoc-app-stream-session-preview';
export const SESSION_PREVIEW_VERSIONS = Object.freeze([1, 2] as const);

// Both versions' validators, compiled when the page was built: `allErrors`
// collects every error instead of stopping at the first.
export function compileSessionPreviewSchemas(allErrors: boolean): { 1: ValidateFunction; 2: ValidateFunction } {
  const set = allErrors ? all : first;
  return { 1: set.v1, 2: set.v2 };
}

const compiled = () => compileSessionPreviewSchemas(false);

export interface SessionPreviewCheck {
  ok: boolean;
  // One line per problem: where in the document, and what is wrong.
  problems: string[];
}

const describe = (e: ErrorObject) => `${e.instancePath || '/'} ${e.message ?? 'is not valid'}`;

// Checks the document by its own schemaVersion; a document that names no
// known version is refused as it stands.
export function checkSessionPreview(document: unknown): SessionPreviewCheck {
  const version =
    document !== null && typeof document === 'object' ? (document as Record<string, unknown>).schemaVersion : undefined;
  if (version !== 1 && version !== 2)
    return { ok: false, problems: ['/schemaVersion must be 1 or 2'] };
  const validate = compiled()[version];
  if (validate(document)) return { ok: true, problems: [] };
  return { ok: false, problems: (validate.errors ?? []).map(describe) };
}
