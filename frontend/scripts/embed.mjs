// Turns the built page (a folder) into a C++ file that implements
// tavrel::app::FindPageAsset, with each file's bytes and content type.
//   node scripts/embed.mjs <dist folder> <output .cpp>
import fs from 'node:fs';
import path from 'node:path';

const [dist, output] = process.argv.slice(2);
if (!dist || !output) {
  console.error('usage: embed.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

function walk(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = path.join(dir, entry.name);
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...walk(full, rel));
    else if (entry.isFile()) out.push({ route: rel, full });
  }
  return out;
}

// A byte string as C++ string literal lines: printable ASCII as it is,
// everything else as three-digit octal escapes (which never run on into
// the next character).
function literal(bytes) {
  const lines = [];
  let line = '';
  for (const b of bytes) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = '\\\\';
    else if (b === 0x3f) piece = '\\077'; // no trigraphs
    else if (b >= 0x20 && b < 0x7f) piece = String.fromCharCode(b);
    else piece = '\\' + b.toString(8).padStart(3, '0');
    line += piece;
    if (line.length >= 96) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line !== '' || lines.length === 0) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

const files = walk(dist).sort((a, b) => (a.route < b.route ? -1 : a.route > b.route ? 1 : 0));
if (!files.some((f) => f.route === '/index.html')) {
  console.error(`embed.mjs: ${dist} has no index.html`);
  process.exit(1);
}

let cpp = `// Generated from the built page by frontend/scripts/embed.mjs; do not edit.
#include "app/page_assets.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace tavrel::app {

namespace {

struct Entry {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};

`;
files.forEach((f, i) => {
  const bytes = fs.readFileSync(f.full);
  cpp += `constexpr char kBody${i}[] =\n    ${literal(bytes)};\n\n`;
});
cpp += `// Sorted by path.
constexpr std::array<Entry, ${files.length}> kEntries{{
`;
files.forEach((f, i) => {
  const type = TYPES[path.extname(f.route).toLowerCase()] ?? 'application/octet-stream';
  cpp += `    {${JSON.stringify(f.route)}, ${JSON.stringify(type)}, {kBody${i}, sizeof(kBody${i}) - 1}},\n`;
});
cpp += `}};

}  // namespace

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto it = std::lower_bound(kEntries.begin(), kEntries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == kEntries.end() || it->path != path) return std::nullopt;
  return PageAsset{it->contentType, it->body};
}

}  // namespace tavrel::app
`;
fs.mkdirSync(path.dirname(output), { recursive: true });
const tmp = `${output}.tmp`;
fs.writeFileSync(tmp, cpp);
fs.renameSync(tmp, output);
console.log(`embed.mjs: ${files.length} files of the page in ${output}`);
