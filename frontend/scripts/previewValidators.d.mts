import type { Plugin } from 'vite';
export function previewValidators(schemaFile: string): Plugin;
