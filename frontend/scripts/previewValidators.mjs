// The session preview's schema validators, compiled when the page is built
// (ajv's standalone code), so that the page needs no eval to check a
// preview. Two modules: "virtual:session-preview-validators" stops at the
// first error, "virtual:session-preview-validators-all" collects them all;
// each exports `v1` and `v2`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import standaloneCode from 'ajv/dist/standalone/index.js';
import { transformWithOxc } from 'vite';

const MODULES = { 'virtual:session-preview-validators': false, 'virtual:session-preview-validators-all': true };

async function loadSchemas(file) {
  const { code } = await transformWithOxc(fs.readFileSync(file, 'utf8'), file, { lang: 'ts' });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-schemas-'));
  try {
    const out = path.join(dir, 'schemas.mjs');
    fs.writeFileSync(out, code);
    return await import(pathToFileURL(out).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The standalone code as an ES module: its requires become imports.
export function asModule(code) {
  const mods = [];
  const body = code.replace(/require\("([^"]+)"\)/g, (_, mod) => {
    let i = mods.indexOf(mod);
    if (i < 0) i = mods.push(mod) - 1;
    return `__imported${i}`;
  });
  return `${mods.map((m, i) => `import * as __imported${i} from ${JSON.stringify(m)};`).join('\n')}\n${body.replace(/^"use strict";/, '')}`;
}

export function previewValidators(schemaFile) {
  let schemas;
  return {
    name: 'tavrel-preview-validators',
    resolveId(id) {
      return id in MODULES ? `\0${id}` : undefined;
    },
    async load(id) {
      const name = id.startsWith('\0') ? id.slice(1) : '';
      if (!(name in MODULES)) return undefined;
      this.addWatchFile(schemaFile);
      schemas ??= await loadSchemas(schemaFile);
      const ajv = new Ajv2020.default({ allErrors: MODULES[name], strict: true, strictTypes: false, strictRequired: false, code: { source: true, esm: true } });
      addFormats.default(ajv, ['date-time']);
      ajv.addSchema(schemas.SESSION_PREVIEW_SCHEMA_V1);
      ajv.addSchema(schemas.SESSION_PREVIEW_SCHEMA_V2);
      return asModule(standaloneCode.default(ajv, { v1: schemas.SESSION_PREVIEW_SCHEMA_V1_ID, v2: schemas.SESSION_PREVIEW_SCHEMA_V2_ID }));
    },
  };
}
