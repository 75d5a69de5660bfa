// The session preview's validators, compiled when the page is built.
declare module 'virtual:session-preview-validators' {
  import type { ValidateFunction } from 'ajv/dist/2020';
  export const v1: ValidateFunction;
  export const v2: ValidateFunction;
}
declare module 'virtual:session-preview-validators-all' {
  import type { ValidateFunction } from 'ajv/dist/2020';
  export const v1: ValidateFunction;
  export const v2: ValidateFunction;
}
