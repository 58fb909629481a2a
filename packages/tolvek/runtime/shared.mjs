// What the renderer scripts share: the process contract (arguments in, one JSON record out),
// the application's project (paths, layouts, where its React lives), the build cache, and
// building and loading the application's code with esbuild.
//
// A renderer run is a fresh Node.js process per request, so start-up cost is the budget that
// shapes this module:
// - It is one module on purpose: Node.js pays a few milliseconds for every ES module it loads,
//   about as much as for everything a cached page render does besides loading React.
// - esbuild is loaded and started only when something has to be built. Starting it costs more
//   than loading React and rendering together, so what it builds (a page's server modules, a
//   hydration bundle, the prebundled React) is kept in the build cache and reused while its
//   inputs are unchanged.
// - On the server, React is loaded from one prebundled CommonJS file per React installation and
//   mode, through a V8 code cache, and registered in Node's module cache under the paths of the
//   application's own react and react-dom, so every `require("react")` (the application's
//   code, or any package in its node_modules) gets that one instance.
// - The application's server modules are bundled into one CommonJS module, packages left to
//   Node's resolution from the project root, and evaluated from memory. Node's own source-map
//   support would slow every render down (React's development build creates many Error
//   objects), so stacks are mapped to the original files here, only when reporting a failure.
import {
  existsSync,
  mkdirSync,
  readFileSync,
  realpathSync,
  renameSync,
  statSync,
  unlinkSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import Module, { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import vm from "node:vm";
import { decodeMappings, findMapping, INLINE_MAP_MARKER, inlineMapPayload } from "./source-map.mjs";

// ---------------------------------------------------------------------------------------------
// The process contract
// ---------------------------------------------------------------------------------------------

/// An error whose message is meant for the developer as it stands. `code`, when given, becomes
/// the record's "code"; `details` replaces the JavaScript stack (for example the code frames of
/// a syntax error), since a stack through the renderer's own code would only distract.
export class RendererError extends Error {
  constructor(message, { code, details } = {}) {
    super(message);
    this.name = "RendererError";
    if (code !== undefined) this.code = code;
    this.details = details ?? null;
  }
}

/// Turns anything thrown into the failure record: `ok` false, then "code" (the error's own
/// string code, such as a Node.js error code, else `defaultCode`), "message" and "stack" (null
/// when there is none). Stack frames in bundled application code point at the original files.
export function failureRecord(error, defaultCode) {
  const isObject = typeof error === "object" && error !== null;
  const code = isObject && typeof error.code === "string" && error.code !== "" ? error.code : defaultCode;
  let message = isObject && typeof error.message === "string" ? error.message : String(error);
  if (message === "") message = String(error);
  let stack = null;
  if (error instanceof RendererError) stack = error.details;
  else if (isObject && typeof error.stack === "string" && error.stack !== "") stack = mapStack(error.stack);
  return { ok: false, code, message, stack };
}

/// Writes a log line to standard error, prefixed with the renderer's name.
export function log(name, text) {
  process.stderr.write(`[tolvek ${name}] ${text}\n`);
}

/// Returns the text of an error for a log line, with its stack mapped to the original files.
export function describeError(error) {
  return typeof error?.stack === "string" ? mapStack(error.stack) : String(error);
}

/// The fields of a success record given as JSON text already: `fields` are the pieces of the
/// text of the members after "ok" (for example `"script":` and the bytes of a JSON string), as
/// strings or bytes. A cached bundle is stored encoded, and writing it out as it is costs much
/// less than decoding and encoding a megabyte again.
export class EncodedFields {
  constructor(...fields) {
    this.fields = fields;
  }
}

/// Runs one renderer: checks the argument count, calls `render(args, context)` and prints
/// `{ ok: true, ...result }` (or the fields of an EncodedFields result), or the failure record
/// of whatever it threw, then exits with status 0 or 1. Failures that escape the render (an
/// unhandled rejection, an uncaught exception) and a render whose promises can never settle are
/// reported as failures too, so the caller always gets a record. `context.afterRecord(task)`
/// defers work until the record has been written, just before exit.
export function runRenderer(definition) {
  // Inside a warm worker (worker.mjs) the script only hands over its definition; the worker
  // runs it once per job.
  if (globalThis.__TOLVEK_WORKER__ !== undefined) {
    globalThis.__TOLVEK_WORKER__.define(definition);
    return;
  }
  const { name, failureCode } = definition;
  const writeRecord = takeStandardOutput();
  const afterRecord = [];
  let finished = false;

  const finish = (record) => {
    if (finished) return;
    finished = true;
    writeRecord(recordChunks(record), () => {
      for (const task of afterRecord) {
        try {
          task();
        } catch (error) {
          log(name, `after the record: ${describeError(error)}`);
        }
      }
      process.exit(record.ok ? 0 : 1);
    });
  };
  const fail = (error) => finish(failureRecord(error, failureCode));
  const failLate = (error) => {
    if (finished) log(name, `error after the record was written: ${describeError(error)}`);
    else fail(error);
  };

  process.on("uncaughtException", failLate);
  process.on("unhandledRejection", failLate);
  process.on("beforeExit", () => {
    if (!finished) {
      fail(
        new RendererError(
          "The renderer stopped before it had a result: the code it ran waits for a promise that can never settle.",
        ),
      );
    }
  });

  startRender(definition, process.argv.slice(2), { afterRecord, finish, fail });
}

/// Starts one render of a renderer `definition` with `args` (the arguments after the script
/// path): `finish(record)` receives the success record, `fail(error)` whatever went wrong (a
/// wrong argument count included); tasks the render defers until its record is written are
/// pushed onto `afterRecord`. A render calls `context.reusable()` when its record depends on
/// nothing but its arguments and the request's target (path and query): `onReusable`, when
/// given, hears of it (a warm worker tells the server, which may answer an identical request
/// with the same record's page).
export function startRender(definition, args, { afterRecord, finish, fail, onReusable = null }) {
  const { name, argumentNames, render } = definition;
  if (args.length !== argumentNames.length) {
    fail(
      new RendererError(
        `${name} renderer expects ${argumentNames.length} arguments (${argumentNames.join(", ")}) but received ${args.length}.`,
      ),
    );
    return;
  }
  const context = { afterRecord: (task) => afterRecord.push(task), reusable: () => onReusable?.() };
  Promise.resolve()
    .then(() => render(args, context))
    .then((result) => finish(result instanceof EncodedFields ? { ok: true, encoded: result } : { ok: true, ...result }), fail);
}

/// The bytes of a record as written on standard output: one JSON document and a line feed.
export function recordChunks(record) {
  return record.encoded instanceof EncodedFields
    ? ['{"ok":true,', ...record.encoded.fields, "}\n"]
    : [`${JSON.stringify(record)}\n`];
}

/// True for a Response, or an object that quacks like one (another realm's Response).
export function isResponse(value) {
  if (value instanceof Response) return true;
  return (
    typeof value === "object" &&
    value !== null &&
    typeof value.status === "number" &&
    typeof value.text === "function" &&
    typeof value.headers?.forEach === "function"
  );
}

/// The record fields of a Response: its status, headers and body text. Every set-cookie value
/// goes to "setCookies", one entry each (the server sends each as a header line of its own);
/// other headers that appear more than once are joined with ", ", as Headers.get joins them.
export async function responseRecord(response) {
  const headers = {};
  const setCookies = typeof response.headers.getSetCookie === "function" ? response.headers.getSetCookie() : [];
  response.headers.forEach((value, name) => {
    if (name === "set-cookie" && setCookies.length > 0) return;
    headers[name] = Object.hasOwn(headers, name) ? `${headers[name]}, ${value}` : value;
  });
  const record = { status: response.status, headers, body: await response.text() };
  if (setCookies.length > 0) record.setCookies = setCookies;
  return record;
}

// ---------------------------------------------------------------------------------------------
// The request
// ---------------------------------------------------------------------------------------------

/// Returns the standard Request the server is answering. The server writes it to the private
/// file named by TOLVEK_REQUEST_FILE: one line of JSON ({ method, target, headers }, the target
/// and header texts holding one character per byte, as Headers does) and then the body bytes.
/// The URL is "http://", the host header (localhost when it is missing or not a plain host) and
/// the target's path and query. Without that file (the request data switched off) it is the
/// `method` on http://localhost with the request path, no headers and no body. A page renders
/// for any method, so with `forPage` a method no Request may carry (CONNECT, TRACE, TRACK) is
/// given to the page as GET instead of failing it.
export function readRequest(method, requestPath, { forPage = false } = {}) {
  const file = process.env.TOLVEK_REQUEST_FILE;
  if (!file) return new Request(localUrl("localhost", requestPath), { method });
  const bytes = readFileSync(file);
  const lineEnd = bytes.indexOf(10);
  if (lineEnd === -1) throw new RendererError(`The request file ${file} has no header line.`);
  const head = JSON.parse(bytes.subarray(0, lineEnd).toString("utf8"));
  const headers = new Headers();
  for (const [name, value] of head.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A field Headers refuses (a name that is not a token) is left out, as a browser would.
    }
  }
  const host = headers.get("host");
  const url = localUrl(host !== null && /^[A-Za-z0-9.\-]+(:\d+)?$|^\[[0-9A-Fa-f:.]+\](:\d+)?$/.test(host) ? host : "localhost", targetPathAndQuery(head.target));
  const body = bytes.subarray(lineEnd + 1);
  const requestMethod = forPage && /^(CONNECT|TRACE|TRACK)$/i.test(head.method) ? "GET" : head.method;
  const hasBody = body.length > 0 && !/^(GET|HEAD)$/i.test(requestMethod);
  return new Request(url, { method: requestMethod, headers, body: hasBody ? body : undefined });
}

/// The query of `request`'s URL as an object: each key once, its value a string, or an array
/// of strings (in order) when the key is repeated.
export function searchParamsOf(request) {
  const object = {};
  for (const [key, value] of new URL(request.url).searchParams) {
    const previous = Object.hasOwn(object, key) ? object[key] : undefined;
    const next = previous === undefined ? value : Array.isArray(previous) ? [...previous, value] : [previous, value];
    // Defined rather than assigned, so that a key such as "__proto__" is an ordinary key.
    Object.defineProperty(object, key, { value: next, enumerable: true, writable: true, configurable: true });
  }
  return object;
}

// Joined as text, not resolved as a relative URL: a path such as "//host/x" must stay a path on
// this origin instead of naming another host. Bytes outside printable ASCII are percent-encoded
// as they are, so a target that is not UTF-8 reaches the URL parser unchanged (and its
// searchParams decode it lossily, as any Request would).
function localUrl(host, target) {
  const encoded = target.replace(/[^\x21-\x7e]/g, (char) => {
    const code = char.charCodeAt(0);
    return code > 0xff ? encodeURIComponent(char) : `%${code.toString(16).toUpperCase().padStart(2, "0")}`;
  });
  return `http://${host}${encoded.startsWith("/") ? "" : "/"}${encoded}`;
}

// The path and query of a request target: an absolute-form target ("http://host/x?y") gives
// those of its URL.
function targetPathAndQuery(target) {
  const absolute = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?]*/.exec(target);
  return absolute === null ? target : target.slice(absolute[0].length);
}

/// Parses the route parameter argument: a JSON object whose values are strings.
export function parseParams(text) {
  let params;
  try {
    params = JSON.parse(text);
  } catch (error) {
    throw new RendererError(`The route parameters are not valid JSON: ${error.message}`);
  }
  if (typeof params !== "object" || params === null || Array.isArray(params)) {
    throw new RendererError("The route parameters must be a JSON object.");
  }
  return params;
}

// Points `process.stdout` at standard error, so that everything written to it from now on
// (console.log included) lands there, and returns the one writer that still reaches standard
// output. That writer writes its chunks in order straight to file descriptor 1, which spares
// creating the stdout stream; only if the descriptor is non-blocking and full does it hand the
// rest to that stream. `callback` runs once everything has been handed to the operating system
// (exiting earlier could cut the record short), or when the reader has gone away.
function takeStandardOutput() {
  const original = Object.getOwnPropertyDescriptor(process, "stdout");
  Object.defineProperty(process, "stdout", { configurable: true, enumerable: original.enumerable, get: () => process.stderr });
  return (chunks, callback) => {
    const buffers = chunks.map((chunk) => (typeof chunk === "string" ? Buffer.from(chunk) : chunk));
    for (let index = 0; index < buffers.length; index++) {
      let offset = 0;
      try {
        while (offset < buffers[index].length) offset += writeSync(1, buffers[index], offset);
      } catch (error) {
        if (error.code !== "EAGAIN") break;
        const stream = original.get.call(process);
        const rest = [buffers[index].subarray(offset), ...buffers.slice(index + 1)];
        rest.forEach((buffer, at) => (at === rest.length - 1 ? stream.write(buffer, callback) : stream.write(buffer)));
        return;
      }
    }
    callback();
  };
}

// ---------------------------------------------------------------------------------------------
// The project
// ---------------------------------------------------------------------------------------------

/// Returns the absolute forms of the paths the server passed (relative ones are taken from the
/// working directory, as the server holds them) and a `require` that resolves from the root.
export function openProject(rootArgument, appDirArgument = null) {
  const root = path.resolve(rootArgument);
  const appDir = appDirArgument === null ? path.join(root, "app") : path.resolve(appDirArgument);
  return { root, appDir, require: createRequire(path.join(root, "package.json")) };
}

/// The argument names of the page renderers (SSR and client), in order.
export const PAGE_ARGUMENTS = ["project root", "app directory", "route file", "page path", "route parameters as JSON"];

/// Opens the page a page renderer was asked for, from its arguments (PAGE_ARGUMENTS): returns
/// `{ project, params, routeFile, files, packages, cacheDir }`, where `files` are the layouts
/// that wrap the page, outermost first, then the page itself, and `packages` the application's
/// react and react-dom (`findReact`, which throws when they are missing).
export function openPage([rootArgument, appDirArgument, routeFileArgument, , paramsArgument]) {
  const params = parseParams(paramsArgument);
  const project = openProject(rootArgument, appDirArgument);
  const routeFile = path.resolve(routeFileArgument);
  const packages = findReact(project);
  const files = [...layoutChain(project.appDir, routeFile), routeFile];
  return { project, params, routeFile, files, packages, cacheDir: cacheDirectory(project) };
}

/// Returns the absolute paths of the "layout.tsx" files that wrap `routeFile`, from the
/// application directory down to the route's own directory. Route groups, "@" folders and
/// bracketed folders count like any other folder.
export function layoutChain(appDir, routeFile) {
  const chain = [];
  const addLayout = (dir) => {
    const candidate = path.join(dir, "layout.tsx");
    if (isFile(candidate)) chain.push(candidate);
  };
  addLayout(appDir);
  const relative = path.relative(appDir, path.dirname(routeFile));
  if (relative === "" || relative.startsWith("..") || path.isAbsolute(relative)) return chain;
  let dir = appDir;
  for (const part of relative.split(path.sep)) {
    dir = path.join(dir, part);
    addLayout(dir);
  }
  return chain;
}

/// Returns the route's server module beside the route file ("server.ts", else "server.js"), or
/// null.
export function serverModule(routeFile) {
  for (const name of ["server.ts", "server.js"]) {
    const candidate = path.join(path.dirname(routeFile), name);
    if (isFile(candidate)) return candidate;
  }
  return null;
}

/// Returns the route's browser-only module "client.tsx" beside the route file, or null.
export function clientModule(routeFile) {
  const candidate = path.join(path.dirname(routeFile), "client.tsx");
  return isFile(candidate) ? candidate : null;
}

/// Returns `file` relative to the project root with forward slashes, for messages and bundles.
export function projectRelative(project, file) {
  const relative = path.relative(project.root, file);
  return (relative.startsWith("..") || path.isAbsolute(relative) ? file : relative).split(path.sep).join("/");
}

/// Finds react and react-dom from the project root and returns, per name, `{ dir, version,
/// stamp }` (dir: the package's real directory; stamp: its package.json's size and modification
/// time, which change when the package is reinstalled). Throws a RendererError that names the
/// install command when either is missing, or when it is older than React 19.
export function findReact(project) {
  const names = ["react", "react-dom"];
  const found = {};
  const missing = [];
  for (const name of names) {
    const dir = findPackage(project.root, name);
    if (dir === null) {
      missing.push(name);
      continue;
    }
    const manifestPath = path.join(dir, "package.json");
    const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
    found[name] = { dir, version: String(manifest.version), stamp: stampOf(statSync(manifestPath)) };
  }
  if (missing.length > 0) {
    const list = missing.map((name) => `"${name}"`).join(" and ");
    throw new RendererError(
      `React is not installed for the project at ${project.root}: ${list} could not be found in its node_modules. ` +
        `Install ${missing.length === 1 ? "it" : "them"} in the project with: ${installCommand(project.root)} ${missing.join(" ")}`,
    );
  }
  for (const name of names) {
    const version = found[name].version;
    if (!(Number.parseInt(version, 10) >= 19 || version.startsWith("0.0.0-"))) {
      throw new RendererError(
        `tolvek needs React 19, but the project at ${project.root} has ${name} ${version}. ` +
          `Upgrade with: ${installCommand(project.root)} react@19 react-dom@19`,
      );
    }
  }
  return found;
}

// Returns the real directory of the package `name` as Node.js finds it from `fromDir` (the
// node_modules folders of that directory and its ancestors), or null. This is the lookup of
// `require.resolve(name + "/package.json")` without its cost, which in a fresh process is
// several milliseconds for the first call.
function findPackage(fromDir, name) {
  for (const modulesDir of Module._nodeModulePaths(fromDir)) {
    const dir = path.join(modulesDir, name);
    if (existsSync(path.join(dir, "package.json"))) return realpathSync.native(dir);
  }
  return null;
}

/// Returns the directory of the build cache: ".cache/tolvek" inside the node_modules folder
/// that Node.js searches first from the project root (the root's own, or, for a workspace
/// member whose packages are hoisted, the workspace's). Returns null when there is none; the
/// renderers then work without a cache.
export function cacheDirectory(project) {
  let dir = project.root;
  for (;;) {
    const candidate = path.join(dir, "node_modules");
    if (isDirectory(candidate)) return path.join(candidate, ".cache", "tolvek");
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

function installCommand(root) {
  if (existsSync(path.join(root, "pnpm-lock.yaml"))) return "pnpm add";
  if (existsSync(path.join(root, "yarn.lock"))) return "yarn add";
  if (existsSync(path.join(root, "bun.lock")) || existsSync(path.join(root, "bun.lockb"))) return "bun add";
  return "npm install";
}

function isFile(file) {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

function isDirectory(dir) {
  try {
    return statSync(dir).isDirectory();
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The build cache
//
// Nothing is trusted by age: an entry lists the files it was built from, the application's
// sources by a hash of the exact bytes esbuild compiled, installed packages by size and
// modification time, and is used only while all of them still match; otherwise it is rebuilt.
// Entries are written to a private temporary file and renamed into place, so concurrent
// renderers never read half an entry. The hash is a fast 64-bit one, not a cryptographic one:
// it guards against edits, not against an attacker who can already write to node_modules.
// ---------------------------------------------------------------------------------------------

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

// The file of the cache entry for `slot`: what is built (a route's entry, a React
// installation), without the versions and options that the full key adds. A rebuilt entry thus
// replaces the one it supersedes, and the cache holds one file per slot however often the
// sources, the packages or the runtime change.
function cacheFile(cacheDir, kind, slot, extension) {
  if (cacheDir === null) return null;
  return path.join(cacheDir, `${kind}-${contentHash(JSON.stringify(slot)).split("-")[1]}${extension}`);
}

// Returns `{ body, text, extra }` of the entry in `file` when it was stored for `key` and every
// input it lists is unchanged (`body`: the stored bytes; `text()`: them decoded as UTF-8); null
// otherwise (no entry, another key, a changed input, a damaged file).
function loadEntry(file, key) {
  if (file === null) return null;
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

// Stores `body` (text or bytes) for `key` with the fingerprints of its inputs and `extra`, any
// JSON value the caller wants back with it. Text that is pure ASCII (esbuild's output is, by
// default) is marked so, and read back with the much faster one-byte decoding.
function storeEntry(file, key, inputs, body, extra = null) {
  if (file === null) return;
  const ascii = typeof body === "string" && /^[\x00-\x7f]*$/.test(body);
  const header = `${JSON.stringify({ key: JSON.stringify(key), inputs, extra, ascii })}\n`;
  writeAtomically(file, Buffer.concat([Buffer.from(header), Buffer.from(body)]));
}

// Fingerprints of a build's inputs. `hashes` maps the application's sources to the hash of the
// bytes that were compiled (recorded while loading them); other files are fingerprinted by size
// and modification time. `watchedFiles` steer a build without being inputs (tsconfig.json);
// they are recorded as well, as missing when they do not exist, so creating one invalidates.
// What stands for an installed file's contents in a cache key: its size and modification time.
function stampOf(stat) {
  return `${stat.size}:${stat.mtimeMs}`;
}

function fingerprintInputs(files, hashes, watchedFiles) {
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

// ---------------------------------------------------------------------------------------------
// esbuild
// ---------------------------------------------------------------------------------------------

// Bumped whenever the shape of what is built changes, so older cache entries are not reused.
const BUILD_FORMAT = 1;

const runtimeFile = fileURLToPath(import.meta.url);
const runtimeRequire = createRequire(import.meta.url);
const hydrateModule = fileURLToPath(new URL("./hydrate.mjs", import.meta.url));
const pageTreeModule = fileURLToPath(new URL("./page-tree.mjs", import.meta.url));

// Loaders for the application's own sources, which the fingerprinting plugin reads itself;
// they are esbuild's defaults for these extensions.
const SOURCE_LOADERS = {
  ".tsx": "tsx",
  ".ts": "ts",
  ".mts": "ts",
  ".cts": "ts",
  ".jsx": "jsx",
  ".js": "js",
  ".mjs": "js",
  ".cjs": "js",
  ".json": "json",
};

let esbuildApi = null;
let buildToolsText = null;

// What identifies the build tools in every cache key: the version of the esbuild package the
// runtime depends on ("none" when it is missing) and the size and modification time of this
// module, which holds the build options. Read without starting esbuild.
function buildTools() {
  if (buildToolsText === null) {
    buildToolsText = `esbuild ${toolVersion("esbuild")}, runtime ${stampOf(statSync(runtimeFile))}`;
  }
  return buildToolsText;
}

// The same for the tools of Fast Refresh, which only development bundles use.
function refreshTools() {
  refreshToolsText ??= `@babel/core ${toolVersion("@babel/core")}, react-refresh ${toolVersion("react-refresh")}`;
  return refreshToolsText;
}
let refreshToolsText = null;

// The version of the package `name` as the runtime finds it: "none" when it is missing.
function toolVersion(name) {
  const dir = findPackage(path.dirname(runtimeFile), name);
  if (dir === null) return "none";
  try {
    return String(JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8")).version);
  } catch {
    return "unreadable";
  }
}

function esbuild() {
  if (esbuildApi === null) {
    try {
      esbuildApi = runtimeRequire("esbuild");
    } catch (error) {
      throw new RendererError(
        `The tolvek runtime could not load esbuild (${error.message}). Reinstall the tolvek package so that its esbuild dependency is installed, for example with: npm install tolvek`,
      );
    }
  }
  return esbuildApi;
}

// Runs an esbuild build of `options` (bundled, in memory) and returns `{ text, inputs }`: the
// text of its single output file and the fingerprints of everything it read. esbuild's errors
// become a RendererError whose message is esbuild's own (each error as file:line:column:) and
// whose details are its code frames; warnings are logged to standard error.
//
// `transformSource(file, contents, hash, loader)`, when given, may rewrite each application
// source before esbuild compiles it: it returns `{ contents, loader }` or undefined for no
// change. With `sourcemap: "external"` the result's `map` is the source map's text.
// With `cssModulesBase` (the folder that holds the application directory), style sheets named
// *.module.css become CSS Modules (`cssModulesPlugin`), and `css` is their compiled rules in the
// order the bundle holds them; otherwise `css` is empty.
async function build(root, { transformSource, ...options }, { cssModulesBase = null } = {}) {
  const api = esbuild();
  const hashes = new Map();
  const moduleCss = new Map();
  const moduleCssInputs = new Set();
  const ownPlugins = [fingerprintPlugin(hashes, transformSource)];
  if (cssModulesBase !== null) ownPlugins.push(cssModulesPlugin(root, cssModulesBase, moduleCss, moduleCssInputs));
  let result;
  try {
    result = await api.build({
      ...options,
      absWorkingDir: root,
      bundle: true,
      write: false,
      metafile: true,
      logLevel: "silent",
      plugins: [...ownPlugins, ...(options.plugins ?? [])],
    });
  } catch (error) {
    if (Array.isArray(error.errors) && error.errors.length > 0) {
      const frames = await api.formatMessages(error.errors, { kind: "error", color: false });
      throw new RendererError(error.message, { details: frames.join("").trimEnd() });
    }
    throw error;
  }
  if (result.warnings.length > 0) {
    const frames = await api.formatMessages(result.warnings, { kind: "warning", color: false });
    process.stderr.write(frames.join(""));
  }
  const files = Object.keys(result.metafile.inputs)
    .filter((input) => !/^<.*>$/.test(input) && !/^[\w-]+:/.test(input))
    .map((input) => path.resolve(root, input));
  for (const file of moduleCssInputs) if (!files.includes(file)) files.push(file);
  const watched = ["tsconfig.json", "jsconfig.json", "package.json"].map((name) => path.join(root, name));
  const output = result.outputFiles.find((file) => !file.path.endsWith(".map"));
  const map = result.outputFiles.find((file) => file.path.endsWith(".map"));
  return {
    text: output.text,
    map: map?.text ?? null,
    inputs: fingerprintInputs(files, hashes, watched),
    css: bundledModuleCss(root, result.metafile, moduleCss),
  };
}

// The compiled CSS Modules of a build, joined in the order their modules appear in the output
// (import order), so that a later import wins a tie as it would with plain style sheets.
function bundledModuleCss(root, metafile, moduleCss) {
  if (moduleCss.size === 0) return "";
  const output = Object.values(metafile.outputs)[0];
  const ordered = Object.keys(output?.inputs ?? {})
    .map((input) => path.resolve(root, input))
    .filter((file) => moduleCss.has(file));
  for (const file of [...moduleCss.keys()].sort()) if (!ordered.includes(file)) ordered.push(file);
  return ordered.map((file) => moduleCss.get(file)).join("");
}

// CSS Modules: `import styles from "./box.module.css"` gives an object of scoped class names, and
// the rules go to `moduleCss` (file -> CSS) for the page's style element. The server bundle and
// the hydration bundle must agree on every name without seeing each other, so a module is
// compiled on its own (esbuild's local-css loader) under a name that holds its stem and a hash
// of its path relative to `base`: "box.module.css" in app/ gives classes such as
// "box_1a2b3c_title" in the development server, the browser bundle and the production build,
// whose server copy of app/ lies in another folder but at the same relative path.
// The style sheets a CSS Module @imports are compiled with it, outside the bundle's own inputs,
// so they go to `inputs` for the build cache to watch.
function cssModulesPlugin(root, base, moduleCss, inputs) {
  return {
    name: "tolvek-css-modules",
    setup(pluginBuild) {
      pluginBuild.onLoad({ filter: /\.module\.css$/, namespace: "file" }, async (args) => {
        try {
          const { mapping, css, imported } = await compileCssModule(base, args.path);
          moduleCss.set(args.path, css);
          for (const file of imported) inputs.add(file);
          return { contents: mapping, loader: "js", resolveDir: path.dirname(args.path) };
        } catch (error) {
          if (!Array.isArray(error.errors)) throw error;
          // Point esbuild's messages at the style sheet itself rather than its scoped name.
          const shown = path.relative(root, args.path);
          const located = (message) =>
            message.location === null ? message : { ...message, location: { ...message.location, file: shown } };
          return { errors: error.errors.map(located) };
        }
      });
    },
  };
}

/// The scoped name of a CSS Module's file as esbuild sees it: its path relative to `base` (or,
/// in a package, relative to node_modules), with the file name replaced by the stem, a hash of
/// that path and ".module.css". esbuild names local classes "<stem>_<hash>_<class>".
export function cssModuleName(base, file) {
  let relative = path.relative(base, file).split(path.sep).join("/");
  const packaged = relative.lastIndexOf("node_modules/");
  if (packaged !== -1) relative = relative.slice(packaged + "node_modules/".length);
  else if (relative.startsWith("../") || path.isAbsolute(relative)) relative = file.split(path.sep).join("/");
  const hash = contentHash(relative).split("-")[1].slice(0, 6);
  const stem = path.posix.basename(relative).slice(0, -".module.css".length).replace(/[^\w-]/g, "_");
  const dir = path.posix.dirname(relative);
  return `${dir === "." ? "" : `${dir}/`}${stem}-${hash}.module.css`;
}

// Compiles one CSS Module and returns `{ mapping, css, imported }`: an ES module whose default
// export maps each local class to its scoped name (with `composes` resolved), the scoped rules,
// and the absolute paths of the style sheets it @imports, which are bundled in; url()
// references are left as written.
async function compileCssModule(base, file) {
  const namespace = "tolvek-css-module";
  const name = cssModuleName(base, file);
  const contents = readFileSync(file);
  const result = await esbuild().build({
    stdin: { contents: `export { default } from "${namespace}";\n`, loader: "js", resolveDir: path.dirname(file) },
    absWorkingDir: base,
    bundle: true,
    write: false,
    metafile: true,
    outdir: base,
    format: "esm",
    logLevel: "silent",
    plugins: [
      {
        name: namespace,
        setup(pluginBuild) {
          pluginBuild.onResolve({ filter: /^tolvek-css-module$/ }, (args) =>
            args.namespace === namespace ? undefined : { path: name, namespace },
          );
          pluginBuild.onResolve({ filter: /.*/ }, (args) => (args.kind === "url-token" ? { path: args.path, external: true } : undefined));
          pluginBuild.onLoad({ filter: /.*/, namespace }, () => ({ contents, loader: "local-css", resolveDir: path.dirname(file) }));
        },
      },
    ],
  });
  const textOf = (extension) => result.outputFiles.find((output) => output.path.endsWith(extension))?.text ?? "";
  // esbuild heads the rules with "/* <namespace>:<name> */"; the name alone says enough.
  const imported = Object.keys(result.metafile.inputs)
    .filter((input) => !/^<.*>$/.test(input) && !/^[\w-]+:/.test(input))
    .map((input) => path.resolve(base, input));
  return { mapping: textOf(".js"), css: textOf(".css").replaceAll(`/* ${namespace}:`, "/* "), imported };
}

// The server bundle's code with the compiled CSS of its CSS Modules as the export
// `__tolvekModuleCss`, placed before the inline source map so that no mapped line moves.
function withModuleCss(code, css) {
  if (css === "") return code;
  const assignment = `module.exports.__tolvekModuleCss = ${JSON.stringify(css)};\n`;
  const marker = code.lastIndexOf("//# sourceMappingURL=");
  return marker === -1 ? `${code}\n${assignment}` : `${code.slice(0, marker)}${assignment}${code.slice(marker)}`;
}

// Loads the application's own sources (everything outside node_modules with a source
// extension) itself, to record the hash of exactly the bytes esbuild compiles: a file saved
// again while a build runs then cannot leave an entry that looks current but is not.
function fingerprintPlugin(hashes, transformSource) {
  return {
    name: "tolvek-fingerprint",
    setup(pluginBuild) {
      pluginBuild.onLoad({ filter: /.*/, namespace: "file" }, async (args) => {
        const loader = SOURCE_LOADERS[path.extname(args.path)];
        if (loader === undefined || args.path.split(path.sep).includes("node_modules")) return undefined;
        const contents = readFileSync(args.path);
        const hash = contentHash(contents);
        hashes.set(args.path, hash);
        return (await transformSource?.(args.path, contents, hash, loader)) ?? { contents, loader };
      });
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Server modules
// ---------------------------------------------------------------------------------------------

// Bundles evaluated from memory, for mapping stacks: filename -> { root, code, lines }.
const evaluatedBundles = new Map();

/// Loads the application modules `files` (absolute paths) and returns `{ entries, pageTree }`:
/// `entries` is `[{ file, module }]`, `file` project-relative and `module` the module's exports;
/// `pageTree` is the runtime's page-tree.mjs when `withPageTree` is set (it travels in the same
/// bundle, which spares the renderer loading one more ES module), else null. The modules and
/// their relative imports are bundled into one CommonJS module (TS, TSX and JSX transformed with
/// React's automatic JSX runtime, style-sheet imports ignored except CSS Modules, whose compiled
/// rules come back as `moduleCss`, packages left to Node.js) and
/// evaluated from memory as a file of the project root, so packages resolve from there.
/// `sharedModules` (specifier -> exports) answers the bundle's own requires of those specifiers
/// without resolving them.
export async function loadServerModules(project, files, { cacheDir, sharedModules = null, withPageTree = false }) {
  const filename = path.join(project.root, "__tolvek_server__.cjs");
  const lines = [
    ...files.map((file, index) => `import * as m${index} from ${JSON.stringify(file)};`),
    `export const modules = [${files.map((_, index) => `m${index}`).join(", ")}];`,
    ...(withPageTree ? [`export * as pageTree from ${JSON.stringify(pageTreeModule)};`] : []),
  ];
  const entry = `${lines.join("\n")}\n`;
  const target = `node${process.versions.node.split(".")[0]}`;
  const key = { format: BUILD_FORMAT, kind: "server", tools: buildTools(), target, root: project.root, entry };
  const file = cacheFile(cacheDir, "server", { root: project.root, entry }, ".cjs");
  let code = loadEntry(file, key)?.text() ?? null;
  if (code === null) {
    const built = await build(project.root, {
      stdin: { contents: entry, resolveDir: project.root, sourcefile: "tolvek-server-entry.js", loader: "js" },
      outfile: filename,
      format: "cjs",
      platform: "node",
      target,
      packages: "external",
      jsx: "automatic",
      loader: { ".css": "empty" },
      sourcemap: "inline",
      sourcesContent: false,
      plugins: [ignoreStyleSheetsPlugin()],
    }, { cssModulesBase: path.dirname(project.appDir) });
    code = withModuleCss(built.text, built.css);
    storeEntry(file, key, built.inputs, code);
  }
  evaluatedBundles.set(filename, { root: project.root, code, lines: null });
  enterProjectDirectory(project);
  const exported = evaluateOnce(file ?? entry, code, filename, sharedModules);
  const entries = files.map((moduleFile, index) => ({ file: projectRelative(project, moduleFile), module: exported.modules[index] }));
  return { entries, pageTree: exported.pageTree ?? null, moduleCss: exported.__tolvekModuleCss ?? "" };
}

/// Loads one server module of the application (a route handler, an action module) from the
/// renderer's arguments: returns `{ project, file, module }`, `file` project-relative.
export async function loadServerModule(rootArgument, fileArgument) {
  const project = openProject(rootArgument);
  const { entries } = await loadServerModules(project, [path.resolve(fileArgument)], { cacheDir: cacheDirectory(project) });
  return { project, ...entries[0] };
}

// Application code on the server runs with the project root as its working directory, so that a
// relative path (a data file, an uploads folder) means the same whatever folder the server was
// started from. TOLVEK_KEEP_CWD=1 keeps the server's own working directory.
function enterProjectDirectory(project) {
  if (process.env.TOLVEK_KEEP_CWD !== "1") process.chdir(project.root);
}

// Style sheets mean nothing on the server (the server collects the application's CSS itself),
// and one imported from a package would otherwise be left to Node.js, which cannot load it.
// CSS Modules are the exception: the code needs their class names (`cssModulesPlugin`).
function ignoreStyleSheetsPlugin() {
  const namespace = "tolvek-ignored-style-sheet";
  return {
    name: "tolvek-ignore-style-sheets",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /\.css$/ }, (args) =>
        args.path.endsWith(".module.css") ? undefined : { path: args.path, namespace },
      );
      pluginBuild.onLoad({ filter: /.*/, namespace }, () => ({ contents: "", loader: "js" }));
    },
  };
}

/// How often this process evaluated a server bundle again because its code changed: a warm
/// worker asks to be replaced after enough of them, since V8 keeps what old code compiled.
export const evaluationStats = { reevaluations: 0 };

// The exports of the last evaluation per build slot, with the code they came from. A warm
// worker runs unchanged application code once, as a long-lived server does (module state
// persists between requests), and evaluates a slot anew as soon as its code changed.
const evaluatedModules = new Map();

function evaluateOnce(slot, code, filename, sharedModules) {
  const known = evaluatedModules.get(slot);
  if (known !== undefined && known.code === code && known.sharedModules === sharedModules) return known.exported;
  if (known !== undefined) evaluationStats.reevaluations++;
  const exported = evaluateCommonJs(code, filename, sharedModules);
  evaluatedModules.set(slot, { code, sharedModules, exported });
  return exported;
}

/// Evaluates CommonJS source as the module `filename` (which need not exist) and returns its
/// exports. `require` in it resolves from the file's directory, except for the specifiers of
/// `sharedModules`, which it answers directly.
export function evaluateCommonJs(code, filename, sharedModules = null) {
  const module = new Module(filename, null);
  module.filename = filename;
  module.paths = Module._nodeModulePaths(path.dirname(filename));
  if (sharedModules !== null) {
    // The `require` that Node.js hands to the module's code calls `module.require`.
    module.require = (specifier) =>
      Object.hasOwn(sharedModules, specifier) ? sharedModules[specifier] : Module.prototype.require.call(module, specifier);
  }
  module._compile(code, filename);
  module.loaded = true;
  return module.exports;
}

/// Rewrites the frames of `stack` that point into a bundle evaluated from memory so that they
/// name the original file, line and column (from the bundle's inline source map).
export function mapStack(stack) {
  let mapped = stack;
  for (const [filename, bundle] of evaluatedBundles) {
    if (!mapped.includes(filename)) continue;
    const pattern = new RegExp(`${filename.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}:(\\d+):(\\d+)`, "g");
    mapped = mapped.replace(pattern, (frame, line, column) => {
      const original = originalPosition(bundle, Number(line), Number(column));
      return original === null ? frame : `${original.file}:${original.line}:${original.column}`;
    });
  }
  return mapped;
}

/// The original position of a 1-based `line` and `column` of `code`, a bundle with an inline
/// source map whose sources are relative to `root`: `{ file, line, column }` (file absolute,
/// line and column 1-based), or null when the position is not mapped.
export function originalPositionIn(code, root, line, column) {
  return originalPosition({ root, code, lines: null }, line, column);
}

// The original position of a 1-based line and column of a bundle, or null when unmapped.
function originalPosition(bundle, line, column) {
  if (bundle.lines === null) {
    const payload = inlineMapPayload(bundle.code);
    if (payload === null) return null;
    const map = JSON.parse(Buffer.from(payload, "base64").toString("utf8"));
    // Sources are URLs relative to the bundle's directory (the project root), percent-encoded.
    const base = pathToFileURL(`${bundle.root}${path.sep}`);
    // A source that names no file (esbuild's "<define:...>", a plugin's "namespace:path") stays
    // as it is.
    bundle.sources = map.sources.map((source) => {
      const url = new URL(source, base);
      return url.protocol === "file:" ? fileURLToPath(url) : source;
    });
    bundle.lines = decodeMappings(map.mappings);
  }
  const found = findMapping(bundle.lines, line, column);
  if (found === null || bundle.sources[found.source] === undefined) return null;
  return { file: bundle.sources[found.source], line: found.line, column: found.column };
}

// ---------------------------------------------------------------------------------------------
// React on the server
// ---------------------------------------------------------------------------------------------

const SERVER_REACT_MODULES = {
  react: "react",
  jsxRuntime: "react/jsx-runtime",
  jsxDevRuntime: "react/jsx-dev-runtime",
  reactDom: "react-dom",
  reactDomStatic: "react-dom/static",
};

/// Loads React for server rendering from the prebundled file of this React installation
/// (`packages` from `findReact`) and mode, building it on first use, and registers it in
/// Node's module cache under the resolved paths of react, react/jsx-runtime,
/// react/jsx-dev-runtime, react-dom and react-dom/static. Returns `{ React, ReactDOMStatic,
/// modules, saveCodeCache }`: `modules` maps those specifiers to their exports;
/// `saveCodeCache` (or null) stores the V8 code cache and is best called after rendering, when
/// the functions that rendering needed have been compiled too.
export async function loadServerReact(project, packages, { cacheDir }) {
  const mode = process.env.NODE_ENV === "production" ? "production" : "development";
  const key = {
    format: BUILD_FORMAT,
    kind: "react",
    tools: buildTools(),
    mode,
    react: packages.react,
    reactDom: packages["react-dom"],
  };
  // A warm worker loads React once per installation and mode; a reinstalled React changes the
  // key's stamps (and the worker is replaced anyway, since the package files changed).
  const memoKey = JSON.stringify(key);
  const memo = loadedServerReact.get(memoKey);
  if (memo !== undefined) return { ...memo, saveCodeCache: null };
  const file = cacheFile(cacheDir, "react-server", { mode, react: packages.react.dir }, ".cjs");
  const stored = loadEntry(file, key);
  let entry = stored === null ? null : { text: stored.text(), extra: stored.extra };
  if (entry === null) {
    const requires = Object.entries(SERVER_REACT_MODULES).map(([name, specifier]) => `${name}: require(${JSON.stringify(specifier)})`);
    const built = await build(project.root, {
      stdin: { contents: `module.exports = { ${requires.join(", ")} };\n`, resolveDir: project.root, loader: "js" },
      outfile: path.join(project.root, "__tolvek_react__.cjs"),
      format: "cjs",
      platform: "node",
      define: { "process.env.NODE_ENV": JSON.stringify(mode) },
      minifySyntax: true,
      minifyWhitespace: true,
    });
    // Where Node.js finds each module depends only on the installation the key names, so it is
    // worked out once, here, and kept with the entry.
    const resolved = Object.fromEntries(
      Object.values(SERVER_REACT_MODULES).map((specifier) => [specifier, project.require.resolve(specifier)]),
    );
    entry = { text: built.text, extra: { resolved } };
    storeEntry(file, key, [], entry.text, entry.extra);
  }
  const filename = file ?? path.join(project.root, "__tolvek_react__.cjs");
  const codeCache = file === null ? null : `${file}.v8`;
  const sourceId = contentHash(JSON.stringify(key));
  const { exports, saveCodeCache } = evaluateWithCodeCache(entry.text, filename, codeCache, sourceId);
  const modules = {};
  for (const [name, specifier] of Object.entries(SERVER_REACT_MODULES)) {
    const resolved = entry.extra.resolved[specifier];
    const registered = new Module(resolved, null);
    registered.filename = resolved;
    registered.paths = Module._nodeModulePaths(path.dirname(resolved));
    registered.exports = exports[name];
    registered.loaded = true;
    Module._cache[resolved] = registered;
    modules[specifier] = exports[name];
  }
  const loaded = { React: exports.react, ReactDOMStatic: exports.reactDomStatic, modules };
  loadedServerReact.set(memoKey, loaded);
  return { ...loaded, saveCodeCache };
}

// React as loaded by this process, by the JSON text of its cache key.
const loadedServerReact = new Map();

// Evaluates CommonJS source through a V8 code cache kept in `codeCacheFile`: compiling the
// prebundled React from scratch is a large part of what loading it costs. V8 checks a code
// cache only against the length of the source, so the file starts with `sourceId` (naming the
// exact source) and a line feed, and a cache made for other source is never handed to V8; one
// from another V8 version is rejected by V8 itself. Either way it is made again.
function evaluateWithCodeCache(code, filename, codeCacheFile, sourceId) {
  let cachedData;
  if (codeCacheFile !== null) {
    try {
      const content = readFileSync(codeCacheFile);
      const newline = content.indexOf(10);
      if (newline > 0 && content.subarray(0, newline).toString("utf8") === sourceId) cachedData = content.subarray(newline + 1);
    } catch {
      cachedData = undefined;
    }
  }
  const script = new vm.Script(Module.wrap(code), { filename, cachedData });
  const module = new Module(filename, null);
  module.filename = filename;
  module.paths = Module._nodeModulePaths(path.dirname(filename));
  const nodeRequire = createRequire(filename);
  // React's server renderer requires "crypto" as it loads but uses it only to hash the keys of
  // form actions; loading it costs several milliseconds, so it is loaded on first use.
  let crypto = null;
  const lazyCrypto = new Proxy({}, { get: (_, name) => (crypto ??= nodeRequire("crypto"))[name] });
  const require = (specifier) => (specifier === "crypto" ? lazyCrypto : nodeRequire(specifier));
  script.runInThisContext().call(module.exports, module.exports, require, module, filename, path.dirname(filename));
  module.loaded = true;
  const stale = codeCacheFile !== null && (cachedData === undefined || script.cachedDataRejected === true);
  const save = () => writeAtomically(codeCacheFile, Buffer.concat([Buffer.from(`${sourceId}\n`), script.createCachedData()]));
  return { exports: module.exports, saveCodeCache: stale ? save : null };
}

// ---------------------------------------------------------------------------------------------
// The browser bundle
// ---------------------------------------------------------------------------------------------

/// Returns a page's browser bundle as the bytes of a JSON string literal. The bundle is React's
/// browser build (`clientReactPrelude`, shared by every page) followed by an ES module that
/// imports the layouts and the page (`files`, outermost layout first) and `clientFile` (the
/// route's browser-only module, or null) for its effects, and hydrates the document with them
/// (hydrate.mjs). `define` maps expressions to replacement source text; `packages` are the
/// application's react and react-dom (`findReact`). React and ReactDOM are shared through a
/// global registry, so a second copy of the bundle (the hot-reload refresh) renders into the
/// first copy's root with the first copy's React.
///
/// A development bundle (not minified, NODE_ENV not "production") also carries, unless switched
/// off, React Fast Refresh (`fastRefreshEnabled`: the refresh runtime in the prelude, the
/// application's modules compiled with react-refresh's Babel transform; React then comes from
/// the client runtime endpoint instead of the prelude) and a source map of the application's
/// part (`sourceMapsEnabled`), inline at its end, without the sources' text.
export async function buildClientBundle(project, { files, clientFile, minify, define, packages, cacheDir }) {
  const lines = [
    `import { createElement } from "react";`,
    `import { hydrateRoot } from "react-dom/client";`,
    `import { hydratePage } from ${JSON.stringify(hydrateModule)};`,
    ...files.map((file, index) => `import * as m${index} from ${JSON.stringify(file)};`),
    ...(clientFile === null ? [] : [`import ${JSON.stringify(clientFile)};`]),
    `hydratePage({ createElement, hydrateRoot }, [${files
      .map((file, index) => `{ file: ${JSON.stringify(projectRelative(project, file))}, module: m${index} }`)
      .join(", ")}]);`,
  ];
  const entry = `${lines.join("\n")}\n`;
  const nodeEnv = JSON.parse(define["process.env.NODE_ENV"]);
  const refresh = fastRefreshEnabled(minify, nodeEnv);
  const sourceMaps = sourceMapsEnabled(minify, nodeEnv);
  const reactPackages = { react: packages.react, reactDom: packages["react-dom"] };
  const extras = { ...(refresh ? { refresh } : {}), ...(sourceMaps ? { sourceMaps } : {}) };
  const tools = refresh ? `${buildTools()}, ${refreshTools()}` : buildTools();
  const key = { format: BUILD_FORMAT, kind: "client", tools, root: project.root, entry, minify, define, ...reactPackages, ...extras };
  const file = cacheFile(cacheDir, "client", { root: project.root, entry, minify, ...extras }, ".json");
  const cached = loadEntry(file, key);
  if (cached !== null) return cached.body;
  // With Fast Refresh the prelude is not part of the bundle: the bundle imports it from the
  // client runtime endpoint, under an address that changes with its contents, so the browser
  // loads it once and a refresh fetches and runs only the application's code again.
  const prelude = refresh
    ? `import ${JSON.stringify(clientRuntimeAddress(packages, nodeEnv))};`
    : await clientReactPrelude(project, packages, { minify, nodeEnv, cacheDir, refresh });
  const built = await build(project.root, {
    stdin: { contents: entry, resolveDir: project.root, sourcefile: "tolvek-client-entry.js", loader: "js" },
    outfile: path.join(project.root, "__tolvek_client__.js"),
    format: "esm",
    platform: "browser",
    jsx: "automatic",
    loader: { ".css": "empty" },
    minify,
    define,
    plugins: [sharedReactPlugin(project.root)],
    // Without the sources' text: a module's whole source would reach the browser, including
    // the parts the bundle leaves out. Stacks still name the files and lines.
    ...(sourceMaps ? { sourcemap: "external", sourcesContent: false } : {}),
    ...(refresh ? { transformSource: (source, contents, hash, loader) => refreshTransform(project, source, contents, hash, loader) } : {}),
  }, { cssModulesBase: path.dirname(project.appDir) });
  let text = `${prelude}\n${built.text}`;
  // The application's part starts after the prelude's lines and the line break that joins them.
  if (built.map !== null) text += inlineSourceMap(built.map, lineCount(prelude) + 1);
  const encoded = Buffer.from(JSON.stringify(text));
  storeEntry(file, key, built.inputs, encoded);
  return encoded;
}

/// The address of the client runtime for the application's React (`packages`) in mode
/// `nodeEnv`: "/__tolvek/client-runtime?v=" and a digest of what the runtime is built from,
/// so that the browser may keep it as long as it likes.
export function clientRuntimeAddress(packages, nodeEnv) {
  const key = clientReactPreludeKey(packages, { minify: false, nodeEnv, refresh: fastRefreshEnabled(false, nodeEnv) });
  return `/__tolvek/client-runtime?v=${contentHash(JSON.stringify(key)).split("-")[1]}`;
}

/// Returns the client runtime of the project at `rootArgument` as the bytes of a JSON string
/// literal: the development prelude of its hydration bundles (React's browser build, with
/// React Fast Refresh unless it is switched off), which they import from
/// `clientRuntimeAddress`. Throws like `findReact` when React is missing.
export async function buildClientRuntime(rootArgument) {
  const project = openProject(rootArgument);
  const packages = findReact(project);
  const nodeEnv = process.env.NODE_ENV || "development";
  const prelude = await clientReactPrelude(project, packages, {
    minify: false,
    nodeEnv,
    cacheDir: cacheDirectory(project),
    refresh: fastRefreshEnabled(false, nodeEnv),
  });
  return Buffer.from(JSON.stringify(prelude));
}

/// Whether development bundles (not minified, `nodeEnv` not "production") get React Fast
/// Refresh; TOLVEK_FAST_REFRESH=0 turns it off, and a component update then mounts the page
/// afresh.
export function fastRefreshEnabled(minify, nodeEnv) {
  return !minify && nodeEnv !== "production" && process.env.TOLVEK_FAST_REFRESH !== "0";
}

/// Whether development bundles get a source map of the application's code;
/// TOLVEK_SOURCE_MAPS=0 turns it off.
export function sourceMapsEnabled(minify, nodeEnv) {
  return !minify && nodeEnv !== "production" && process.env.TOLVEK_SOURCE_MAPS !== "0";
}

// The number of line breaks in `text`.
function lineCount(text) {
  let count = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) count++;
  return count;
}

// The comment that carries esbuild's source map (`mapText`) of the application's part of a
// bundle, whose first line follows `skippedLines` lines of the prelude. Only the application is
// mapped: a map of React's megabyte of development code would triple the bundle, and its
// frames are React's own. The lines before the application's part get empty mappings.
function inlineSourceMap(mapText, skippedLines) {
  const map = JSON.parse(mapText);
  map.mappings = ";".repeat(skippedLines) + map.mappings;
  return `\n${INLINE_MAP_MARKER}${Buffer.from(JSON.stringify(map)).toString("base64")}\n`;
}

// ---------------------------------------------------------------------------------------------
// React Fast Refresh: compiling the application's modules
// ---------------------------------------------------------------------------------------------

const runtimeDirectory = path.dirname(runtimeFile);
const refreshModule = fileURLToPath(new URL("./refresh.mjs", import.meta.url));
let babelApi = null;
let refreshBabelPlugin = null;
// Compiled sources by file and hash of the source: a rebuild after one edit compiles only the
// edited module again. Bounded, since a warm worker lives long.
const refreshCompiled = new Map();
const REFRESH_COMPILED_LIMIT = 1000;

// Makes one application module (`file`, with `contents` and their `hash`) report to the
// refresh registry of refresh.mjs: React modules (JSX, TSX, or importing react) go through
// react-refresh's Babel transform, which registers their components and hook signatures; every
// ES module gets a footer that reports its exports and the hash of its source, so that the
// browser can tell which modules an update changed and whether they export only components.
// The runtime's own modules and CommonJS files are left as they are.
async function refreshTransform(project, file, contents, hash, loader) {
  if (file.startsWith(`${runtimeDirectory}${path.sep}`) || loader === "json" || file.endsWith(".cjs")) return undefined;
  const memoKey = `${file}\0${hash}`;
  const memo = refreshCompiled.get(memoKey);
  if (memo !== undefined) return memo;
  let code = contents.toString("utf8");
  const isModule = /\b(import|export)\b/.test(code) || loader === "ts" || loader === "tsx";
  if (!isModule) return undefined;
  let map = null;
  if (loader === "tsx" || loader === "jsx" || /from\s*["']react["']/.test(code)) {
    const compiled = await compileForRefresh(code, file);
    code = compiled.code;
    map = compiled.map;
  }
  const id = projectRelative(project, file);
  const footer = [
    `import * as __tolvek_refresh_exports__ from ${JSON.stringify(file)};`,
    `function $RefreshReg$(type, name) { globalThis.__TOLVEK_REFRESH__.register(type, ${JSON.stringify(`${id} `)} + name); }`,
    `function $RefreshSig$() { return globalThis.__TOLVEK_REFRESH__.signature(); }`,
    `globalThis.__TOLVEK_REFRESH__.module(${JSON.stringify(id)}, ${JSON.stringify(hash)}, __tolvek_refresh_exports__);`,
  ].join("\n");
  // The footer follows the code, so the Babel map's lines stay where they are; the map comment
  // goes last, where esbuild looks for it.
  const mapComment =
    map === null ? "" : `\n${INLINE_MAP_MARKER}${Buffer.from(JSON.stringify(map)).toString("base64")}`;
  const result = { contents: `${code}\n${footer}${mapComment}\n`, loader };
  if (refreshCompiled.size >= REFRESH_COMPILED_LIMIT) refreshCompiled.clear();
  refreshCompiled.set(memoKey, result);
  return result;
}

// Runs react-refresh's Babel transform over TypeScript or JavaScript source with JSX, keeping
// the syntax as it is otherwise (esbuild compiles it next). Returns `{ code, map }`.
async function compileForRefresh(code, file) {
  if (babelApi === null) {
    try {
      babelApi = await import(pathToFileURL(runtimeRequire.resolve("@babel/core")).href);
      const plugin = runtimeRequire("react-refresh/babel");
      refreshBabelPlugin = plugin.default ?? plugin;
    } catch (error) {
      throw new RendererError(
        `The tolvek runtime could not load React Fast Refresh (${error.message}). Reinstall the tolvek package so that its @babel/core and react-refresh dependencies are installed, for example with: npm install tolvek; or set TOLVEK_FAST_REFRESH=0.`,
      );
    }
  }
  try {
    const result = await babelApi.transformAsync(code, {
      filename: file,
      babelrc: false,
      configFile: false,
      sourceMaps: true,
      parserOpts: { plugins: ["jsx", ...(/\.[cm]?tsx?$/.test(file) ? ["typescript"] : [])] },
      plugins: [[refreshBabelPlugin, { skipEnvCheck: true }]],
    });
    return { code: result.code, map: result.map };
  } catch {
    // Source Babel cannot parse is left to esbuild, whose message about it is the one the
    // developer knows from every other build.
    return { code, map: null };
  }
}

// The React modules every hydration bundle needs, built once into the shared prelude.
const CLIENT_REACT_MODULES = ["react", "react/jsx-runtime", "react/jsx-dev-runtime", "react-dom", "react-dom/client"];

// Returns React's browser build for this React installation (`packages`), mode (`nodeEnv`) and
// minification, from the build cache or built now: a classic script that registers each of
// CLIENT_REACT_MODULES in `globalThis.__TOLVEK_SHARED_MODULES__`, unless an earlier copy did.
// Bundling and minifying react-dom is most of what a page's bundle costs to build, so pages
// share this one build (a production build of many pages pays for it once) and bundle only
// their own code.
//
// With `refresh` the prelude first installs React Fast Refresh (refresh.mjs), which has to be in
// place before react-dom is evaluated.
async function clientReactPrelude(project, packages, { minify, nodeEnv, cacheDir, refresh }) {
  const key = clientReactPreludeKey(packages, { minify, nodeEnv, refresh });
  const file = cacheFile(cacheDir, "client-react", { react: packages.react.dir, minify, nodeEnv, ...(refresh ? { refresh } : {}) }, ".js");
  const cached = loadEntry(file, key);
  if (cached !== null) return cached.text();
  const registrations = CLIENT_REACT_MODULES.map((specifier) => {
    const name = JSON.stringify(specifier);
    return `shared[${name}] || (shared[${name}] = require(${name}));`;
  });
  const installRefresh = refresh ? `require(${JSON.stringify(refreshModule)}).installFastRefresh();\n` : "";
  const built = await build(project.root, {
    stdin: {
      contents: `${installRefresh}var shared = globalThis.__TOLVEK_SHARED_MODULES__ || (globalThis.__TOLVEK_SHARED_MODULES__ = {});\n${registrations.join("\n")}\n`,
      resolveDir: project.root,
      sourcefile: "tolvek-react.js",
      loader: "js",
    },
    outfile: path.join(project.root, "__tolvek_react__.js"),
    format: "iife",
    platform: "browser",
    minify,
    define: { "process.env.NODE_ENV": JSON.stringify(nodeEnv) },
  });
  // React's files are covered by the key; refresh.mjs and react-refresh are not.
  storeEntry(file, key, refresh ? built.inputs : [], built.text);
  return built.text;
}

// The cache key of the prelude: everything it is built from.
function clientReactPreludeKey(packages, { minify, nodeEnv, refresh }) {
  return {
    format: BUILD_FORMAT,
    kind: "client-react",
    tools: buildTools(),
    minify,
    nodeEnv,
    react: packages.react,
    reactDom: packages["react-dom"],
    ...(refresh ? { refresh } : {}),
  };
}

// Routes every import of react, react-dom and their subpaths, from any module, through a small
// module that takes the instance from `globalThis.__TOLVEK_SHARED_MODULES__`. The modules of
// the prelude are always there; any other subpath is taken from an earlier copy of a bundle
// when one registered it, and otherwise loaded from the application's own copy (found from the
// project root) and registered.
function sharedReactPlugin(root) {
  const namespace = "tolvek-shared";
  return {
    name: "tolvek-shared-react",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /^react(-dom)?(\/.*)?$/ }, (args) =>
        args.namespace === namespace ? undefined : { path: args.path, namespace },
      );
      pluginBuild.onLoad({ filter: /.*/, namespace }, (args) => {
        const name = JSON.stringify(args.path);
        if (CLIENT_REACT_MODULES.includes(args.path)) {
          return { contents: `module.exports = globalThis.__TOLVEK_SHARED_MODULES__[${name}];\n`, loader: "js" };
        }
        return {
          contents:
            `var shared = globalThis.__TOLVEK_SHARED_MODULES__ || (globalThis.__TOLVEK_SHARED_MODULES__ = {});\n` +
            `module.exports = shared[${name}] || (shared[${name}] = require(${name}));\n`,
          loader: "js",
          resolveDir: root,
        };
      });
    },
  };
}
