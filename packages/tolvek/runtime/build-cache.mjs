// The build cache
//
// Nothing is trusted by age: an entry lists the files it was built from, the application's
// sources by a hash of the exact bytes esbuild compiled, installed packages by size and
// modification time, and is used only while all of them still match; otherwise it is rebuilt.
// Entries are written to a private temporary file and renamed into place, so concurrent
// renderers never read half an entry. The hash is a fast 64-bit one, not a cryptographic one:
// it guards against edits, not against an attacker who can already write to node_modules.
import { existsSync, mkdirSync, readFileSync, renameSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rememberedWhileFixed } from "./fixed-app.mjs";
import { stampOf, toolVersion } from "./packages.mjs";

/// Bumped whenever the shape of what is built changes, so older cache entries are not reused.
export const BUILD_FORMAT = 1;

// The runtime modules whose code decides what a build produces (its options, plugins and
// transforms); their stamps are part of every cache key.
const BUILD_MODULES = [
  "build-cache.mjs",
  "esbuild-driver.mjs",
  "css-modules.mjs",
  "server-modules.mjs",
  "server-react.mjs",
  "client-bundle.mjs",
  "refresh-transform.mjs",
];

let buildToolsText = null;
let refreshToolsText = null;

/// What identifies the build tools in every cache key: the version of the esbuild package the
/// runtime depends on ("none" when it is missing) and the sizes and modification times of the
/// runtime modules that hold the build options. Read without loading esbuild or those modules.
export function buildTools() {
  if (buildToolsText === null) {
    const stamps = BUILD_MODULES.map((name) => stampOf(statSync(fileURLToPath(new URL(`./${name}`, import.meta.url)))));
    buildToolsText = `esbuild ${toolVersion("esbuild")}, runtime ${stamps.join(" ")}`;
  }
  return buildToolsText;
}

/// The same for the tools of Fast Refresh, which only development bundles use.
export function refreshTools() {
  refreshToolsText ??= `@babel/core ${toolVersion("@babel/core")}, react-refresh ${toolVersion("react-refresh")}`;
  return refreshToolsText;
}

let temporaryCounter = 0;

/// Returns a 64-bit hash of a string or bytes as 16 hexadecimal digits, prefixed with the
/// length.
export function contentHash(data) {
  let h1 = 0xdeadbeef ^ data.length;
  let h2 = 0x41c6ce57 ^ data.length;
  const isText = typeof data === "string";
  for (let index = 0; index < data.length; index++) {
    const unit = isText ? data.charCodeAt(index) : data[index];
    h1 = Math.imul(h1 ^ unit, 2654435761);
    h2 = Math.imul(h2 ^ unit, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  const hex = (value) => (value >>> 0).toString(16).padStart(8, "0");
  return `${data.length}-${hex(h2)}${hex(h1)}`;
}

/// Writes `data` to `file` atomically, creating the directory. Returns false (and leaves
/// nothing behind) when the cache cannot be written; callers carry on without it.
export function writeAtomically(file, data) {
  const temporary = `${file}.${process.pid}-${Date.now()}-${temporaryCounter++}.tmp`;
  try {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(temporary, data);
    renameSync(temporary, file);
    return true;
  } catch {
    try {
      unlinkSync(temporary);
    } catch {
      // Nothing was written.
    }
    return false;
  }
}

/// The file of the cache entry for `slot`: what is built (a route's entry, a React
/// installation), without the versions and options that the full key adds. A rebuilt entry thus
/// replaces the one it supersedes, and the cache holds one file per slot however often the
/// sources, the packages or the runtime change. Null without a cache directory.
export function cacheFile(cacheDir, kind, slot, extension) {
  if (cacheDir === null) return null;
  return path.join(cacheDir, `${kind}-${contentHash(JSON.stringify(slot)).split("-")[1]}${extension}`);
}

/// Returns `{ body, text, extra }` of the entry in `file` when it was stored for `key` and every
/// input it lists is unchanged (`body`: the stored bytes; `text()`: them decoded as UTF-8); null
/// otherwise (no entry, another key, a changed input, a damaged file).
export function loadEntry(file, key) {
  if (file === null) return null;
  // A fixed application's inputs are checked once, by the first load that finds them current.
  return rememberedWhileFixed(checkedEntries, `${file}\n${JSON.stringify(key)}`, () => checkEntry(file, key), (entry) => entry !== null);
}

const checkedEntries = new Map();

function checkEntry(file, key) {
  const read = readEntry(file);
  if (read === null) return null;
  const { header, body } = read;
  if (header === null || header.key !== JSON.stringify(key) || !Array.isArray(header.inputs)) return null;
  if (!header.inputs.every(inputUnchanged)) return null;
  return { body, text: () => body.toString(header.ascii ? "latin1" : "utf8"), extra: header.extra ?? null };
}

// Entries this process read, by file, with the identity of the file they came from: a warm
// worker reads a megabyte bundle once, not per request. Entries are replaced by renaming a new
// file into place, which changes the inode, so an identical stat means identical bytes.
const readEntries = new Map();

// The header and body of the entry file, or null when it cannot be read or is damaged.
function readEntry(file) {
  let identity;
  try {
    const stat = statSync(file);
    identity = `${stat.ino}:${stat.size}:${stat.mtimeMs}`;
  } catch {
    return null;
  }
  const known = readEntries.get(file);
  if (known !== undefined && known.identity === identity) return known;
  let content;
  try {
    content = readFileSync(file);
  } catch {
    return null;
  }
  const newline = content.indexOf(10);
  if (newline < 0) return null;
  let header;
  try {
    header = JSON.parse(content.subarray(0, newline).toString("utf8"));
  } catch {
    return null;
  }
  const entry = { identity, header, body: content.subarray(newline + 1) };
  readEntries.set(file, entry);
  return entry;
}

/// Stores `body` (text or bytes) for `key` with the fingerprints of its inputs and `extra`, any
/// JSON value the caller wants back with it. Text that is pure ASCII (esbuild's output is, by
/// default) is marked so, and read back with the much faster one-byte decoding.
export function storeEntry(file, key, inputs, body, extra = null) {
  if (file === null) return;
  const ascii = typeof body === "string" && /^[\x00-\x7f]*$/.test(body);
  const header = `${JSON.stringify({ key: JSON.stringify(key), inputs, extra, ascii })}\n`;
  writeAtomically(file, Buffer.concat([Buffer.from(header), Buffer.from(body)]));
}

/// Fingerprints of a build's inputs. `hashes` maps the application's sources to the hash of the
/// bytes that were compiled (recorded while loading them); other files are fingerprinted by size
/// and modification time. `watchedFiles` steer a build without being inputs (tsconfig.json);
/// they are recorded as well, as missing when they do not exist, so creating one invalidates.
export function fingerprintInputs(files, hashes, watchedFiles) {
  const inputs = [];
  const seen = new Set();
  for (const file of [...files, ...watchedFiles]) {
    if (seen.has(file)) continue;
    seen.add(file);
    const known = hashes.get(file);
    if (known !== undefined) {
      inputs.push({ file, hash: known });
      continue;
    }
    try {
      inputs.push({ file, stamp: stampOf(statSync(file)) });
    } catch {
      inputs.push({ file, missing: true });
    }
  }
  return inputs;
}

function inputUnchanged(input) {
  try {
    if (input.missing) return !existsSync(input.file);
    if (input.hash !== undefined) return contentHash(readFileSync(input.file)) === input.hash;
    return stampOf(statSync(input.file)) === input.stamp;
  } catch {
    return false;
  }
}
