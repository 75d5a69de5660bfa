// Checks a session preview document against its schema, version 1 or 2.
import Ajv2020, { type ErrorObject, type ValidateFunction } from 'ajv/dist/2020';
import addFormats from 'ajv-formats';
import {
  SESSION_PREVIEW_SCHEMA_V1,
  SESSION_PREVIEW_SCHEMA_V1_ID,
  SESSION_PREVIEW_SCHEMA_V2,
  SESSION_PREVIEW_SCHEMA_V2_ID,
} from './sessionPreviewSchema';

export const SESSION_PREVIEW_MEDIA_TYPE = 'application/vnd.brannoc.session-preview+json';
export const SESSION_PREVIEW_SCHEMA_NAME = 'brannoc-app-stream-session-preview';
export const SESSION_PREVIEW_VERSIONS = Object.freeze([1, 2] as const);

// Both versions' validators, compiled once per option set: `allErrors`
// collects every error instead of stopping at the first.
export function compileSessionPreviewSchemas(allErrors: boolean): { 1: ValidateFunction; 2: ValidateFunction } {
  const ajv = new Ajv2020({ allErrors, strict: true, strictTypes: false, strictRequired: false });
  addFormats(ajv, ['date-time']);
  ajv.addSchema(SESSION_PREVIEW_SCHEMA_V1);
  ajv.addSchema(SESSION_PREVIEW_SCHEMA_V2);
  return {
    1: ajv.getSchema(SESSION_PREVIEW_SCHEMA_V1_ID) as ValidateFunction,
    2: ajv.getSchema(SESSION_PREVIEW_SCHEMA_V2_ID) as ValidateFunction,
  };
}

let validators: { 1: ValidateFunction; 2: ValidateFunction } | undefined;
const compiled = () => (validators ??= compileSessionPreviewSchemas(false));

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
