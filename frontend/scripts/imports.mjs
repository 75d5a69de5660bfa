// The page's import rules, checked over the TypeScript sources of src/:
//  - no import circles;
//  - bridge/ and contract/ import only each other; state/ imports state/,
//    bridge/ and contract/;
//  - the kit (ui/) imports ui/, state/, bridge/ and contract/: never a view
//    or the shell;
//  - the shell, the frame on top, imports shell/, ui/, state/, bridge/,
//    contract/, and a view only through the view's index (to mount it);
//  - a view imports its own folder, ui/, state/, bridge/ and contract/; of
//    another view only what the view's index offers, never its files; never
//    the shell.
// Run as `node scripts/imports.mjs [srcDir]`: prints what breaks a rule and
// exits 1 when anything does; `--report` prints the same and exits 0.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const SOURCE = /\.(ts|tsx)$/;
const BASE = new Set(['bridge', 'contract']);
const KIT = 'ui';
const SHELL = 'shell';
// What the kit, the shell and the views may import freely.
const LOWER = new Set(['bridge', 'contract', 'state', KIT]);
const TOP = '.';

function listSources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listSources(full));
    else if (SOURCE.test(entry.name) && !entry.name.endsWith('.d.ts')) out.push(full);
  }
  return out;
}

function resolve(fromFile, specifier, known) {
  if (!specifier.startsWith('.')) return undefined;
  const base = path.resolve(path.dirname(fromFile), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts'), path.join(base, 'index.tsx')];
  if (/\.js$/.test(base)) candidates.push(base.replace(/\.js$/, '.ts'), base.replace(/\.js$/, '.tsx'));
  return candidates.find((c) => known.has(c));
}

// The folder directly under src/ that a file belongs to ("." for src's own files).
function folderOf(rel) {
  const parts = rel.split('/');
  return parts.length > 1 ? parts[0] : TOP;
}

function isViewIndex(rel) {
  return /^[^/]+\/index\.tsx?$/.test(rel);
}

// Which rule, if any, an import from one file to another breaks.
function ruleBroken(fromRel, toRel) {
  const from = folderOf(fromRel);
  const to = folderOf(toRel);
  if (from === to || from === TOP) return undefined;
  if (BASE.has(from)) return BASE.has(to) ? undefined : 'upward';
  if (from === 'state') return BASE.has(to) ? undefined : 'upward';
  if (from === KIT) return LOWER.has(to) ? undefined : 'kit-upward';
  if (from === SHELL) {
    if (LOWER.has(to)) return undefined;
    return isViewIndex(toRel) ? undefined : 'shell-into-view';
  }
  if (LOWER.has(to)) return undefined;
  if (to === SHELL) return 'view-into-shell';
  if (isViewIndex(toRel)) return undefined;
  return 'view-to-view';
}

// Strongly connected components of more than one file, or a file that imports
// itself (Tarjan's algorithm, iterative so deep chains do not overflow).
function findCircles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const circles = [];
  for (const root of graph.keys()) {
    if (index.has(root)) continue;
    const work = [[root, 0]];
    index.set(root, counter);
    low.set(root, counter++);
    stack.push(root);
    onStack.add(root);
    while (work.length) {
      const frame = work[work.length - 1];
      const [node, at] = frame;
      const next = graph.get(node);
      if (at < next.length) {
        frame[1]++;
        const to = next[at];
        if (!index.has(to)) {
          index.set(to, counter);
          low.set(to, counter++);
          stack.push(to);
          onStack.add(to);
          work.push([to, 0]);
        } else if (onStack.has(to)) {
          low.set(node, Math.min(low.get(node), index.get(to)));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === index.get(node)) {
        const component = [];
        let member;
        do {
          member = stack.pop();
          onStack.delete(member);
          component.push(member);
        } while (member !== node);
        if (component.length > 1 || next.includes(node)) circles.push(component.sort());
      }
    }
  }
  return circles;
}

// Reads srcDir and returns { files, circles, broken } with paths relative to
// srcDir: circles as lists of files, broken as { from, to, rule }.
export function checkImports(srcDir) {
  const root = path.resolve(srcDir);
  const files = listSources(root).sort();
  const known = new Set(files);
  const graph = new Map();
  const broken = [];
  for (const file of files) {
    const info = ts.preProcessFile(fs.readFileSync(file, 'utf8'), true, true);
    const targets = new Set();
    for (const ref of info.importedFiles) {
      const target = resolve(file, ref.fileName, known);
      if (target) targets.add(target);
    }
    graph.set(file, [...targets]);
    const fromRel = path.relative(root, file);
    for (const target of targets) {
      const toRel = path.relative(root, target);
      const rule = ruleBroken(fromRel, toRel);
      if (rule) broken.push({ from: fromRel, to: toRel, rule });
    }
  }
  const circles = findCircles(graph).map((c) => c.map((f) => path.relative(root, f)));
  return { files: files.map((f) => path.relative(root, f)), circles, broken };
}

export function describe(result) {
  const lines = [];
  for (const circle of result.circles) lines.push(`import circle: ${circle.join(', ')}`);
  for (const b of result.broken) lines.push(`${b.rule}: ${b.from} imports ${b.to}`);
  return lines;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const reportOnly = args.includes('--report');
  const dir = args.find((a) => !a.startsWith('--')) ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
  const result = checkImports(dir);
  const lines = describe(result);
  for (const line of lines) console.error(line);
  const inCircles = new Set(result.circles.flat()).size;
  const counts = {};
  for (const b of result.broken) counts[b.rule] = (counts[b.rule] ?? 0) + 1;
  if (lines.length || reportOnly) {
    console.error(`imports: ${result.circles.length} circle(s) over ${inCircles} file(s); ` +
      Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', '));
  }
  if (lines.length && !reportOnly) process.exit(1);
}
