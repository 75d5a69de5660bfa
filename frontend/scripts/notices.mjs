// THIRD-PARTY-NOTICES.txt for the page's build: every npm package whose
// code lands in the page's bundle, with its own license file, then the
// C++ libraries the program links, with the Debian copyright file of the
// package that ships each one.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// The libraries the program links (by the name after "lib") and the
// header-only ones it compiles in (by a header of theirs).
export const LINKED_LIBRARIES = [
  'curl', 'ssl', 'crypto', 'archive', 'zip', 're2', 'secret-1', 'ssh', 'z', 'fmt', 'boost_url',
  'gtk-3', 'gdk-3', 'webkit2gtk-4.1', 'javascriptcoregtk-4.1', 'soup-3.0', 'glib-2.0', 'gio-2.0', 'gobject-2.0',
];
export const COMPILED_IN_HEADERS = ['/usr/include/nlohmann/json.hpp'];

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.|-|$)/i;

// The package a module of the bundle comes from ("@scope/name" or "name"),
// or undefined for the page's own sources.
export function packageOfModule(id) {
  const clean = id.replace(/^\0/, '').split('?')[0];
  const at = clean.lastIndexOf('/node_modules/');
  if (at < 0) return undefined;
  const parts = clean.slice(at + '/node_modules/'.length).split('/');
  const name = parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
  return { name, dir: clean.slice(0, at + '/node_modules/'.length) + name };
}

function npmSection(dir) {
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const files = fs.readdirSync(dir).filter((f) => LICENSE_FILE.test(f)).sort();
  const texts = files.map((f) => fs.readFileSync(path.join(dir, f), 'utf8').trim());
  const license = typeof meta.license === 'string' ? meta.license : 'see the package';
  const body = texts.length ? texts.join('\n\n') : `License: ${license} (the package ships no license file).`;
  return `${meta.name} ${meta.version} (npm, ${license})\n\n${body}`;
}

function debianPackageOf(file) {
  const tries = [file];
  try {
    tries.push(fs.realpathSync(file));
  } catch {
    // not there
  }
  for (const f of [...tries]) tries.push(f.startsWith('/usr/') ? f.slice(4) : `/usr${f}`);
  for (const f of tries) {
    try {
      return execFileSync('dpkg-query', ['-S', f], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split(':')[0].trim();
    } catch {
      // the next spelling of the path
    }
  }
  return undefined;
}

function sharedLibrary(name, cache) {
  const line = cache.split('\n').find((l) => l.trim().startsWith(`lib${name}.so.`));
  return line ? line.split('=>').pop().trim() : undefined;
}

// Debian package name to its copyright file's text.
export function debianCopyrights() {
  let cache = '';
  try {
    cache = execFileSync('ldconfig', ['-p'], { encoding: 'utf8' });
  } catch {
    cache = '';
  }
  const files = [...LINKED_LIBRARIES.map((n) => sharedLibrary(n, cache)), ...COMPILED_IN_HEADERS].filter(Boolean);
  const found = new Map();
  for (const f of files) {
    const pkg = debianPackageOf(f);
    if (!pkg || found.has(pkg)) continue;
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    if (fs.existsSync(copyright)) found.set(pkg, fs.readFileSync(copyright, 'utf8').trim());
  }
  return found;
}

export function noticesText(packageDirs, copyrights) {
  const npm = [...packageDirs.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, dir]) => npmSection(dir));
  const deb = [...copyrights.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([pkg, text]) => `${pkg} (Debian package)\n\n${text}`);
  const rule = `\n\n${'-'.repeat(72)}\n\n`;
  return `Brannoc Tavrel includes the following open-source software.${rule}${[...npm, ...deb].join(rule)}\n`;
}

// The build's plugin: writes the notices beside the bundle.
export function thirdPartyNotices() {
  return {
    name: 'tavrel-third-party-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      const dirs = new Map();
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        for (const [id, info] of Object.entries(chunk.modules)) {
          if (info.renderedLength === 0) continue;
          const pkg = packageOfModule(id);
          if (pkg) dirs.set(pkg.name, pkg.dir);
        }
      }
      // Fonts and other assets taken from packages count as shipped too.
      for (const id of this.getModuleIds()) {
        if (!/\.(woff2?|ttf|otf|css)$/.test(id.split('?')[0])) continue;
        const pkg = packageOfModule(id);
        if (pkg) dirs.set(pkg.name, pkg.dir);
      }
      this.emitFile({ type: 'asset', fileName: 'THIRD-PARTY-NOTICES.txt', source: noticesText(dirs, debianCopyrights()) });
    },
  };
}
