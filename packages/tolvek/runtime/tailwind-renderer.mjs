// Compiles one style sheet that imports Tailwind CSS exactly as the Tailwind CLI does when it
// is run as `tailwindcss -i <style sheet> --minify` in the project root, with the Tailwind
// packages installed beside that CLI, and keeps the compiler and the scanner of each style
// sheet warm in a worker, so that the next job reads only the files that changed. One
// difference: the scan never reads the renderers' build cache (see `sourcesOf`).
//
//   node tailwind-renderer.mjs <project root> <style sheet> <Tailwind CLI>
//
// Standard output: {"ok":true,"css":"..."}, byte for byte what the CLI prints on standard output;
// {"ok":true,"css":null} when this process cannot stand in for the CLI (a production worker,
// packages that do not load, a failure the CLI would not report in its own box): the caller
// then runs the CLI; or {"ok":false,"code":"TOL1400","message":"..."} with what the CLI prints on
// standard error for a style sheet it cannot compile.
//
// Tailwind's compiler only ever adds class names to what it built, so a warm compiler is used
// again only while no class name went away; otherwise a fresh one, prepared in advance after
// the previous job, builds the style sheet. Class names are tracked per file to know that.
import { isUtf8 } from "node:buffer";
import { readFileSync, realpathSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { stripVTControlCharacters } from "node:util";
import { RendererError } from "./errors.mjs";
import { appIsFixed } from "./fixed-app.mjs";
import { cacheDirectory } from "./project.mjs";
import { runRenderer } from "./protocol.mjs";

// Style sheets kept warm, by project root, style sheet and CLI. A worker serves one project,
// so this stays as small as the project's Tailwind style sheets.
const warmSheets = new Map();

// A file's stamp changes with every write: size, modification and change times in nanoseconds,
// and the inode (a save that renames a new file over the old one). A clock tick can still hold
// two writes of the same size where timestamps are coarse (a tick of up to two seconds on some
// file systems), so a file changed within the last `RECENT_NS` gets a stamp of its own that no
// later look matches: it is read again by the next job, until its change is old enough to trust.
const RECENT_NS = 2_000_000_000n;
let recentStamps = 0;

function fileStamp(file) {
  const stat = statSync(file, { bigint: true, throwIfNoEntry: false });
  if (stat === undefined) return "missing";
  const changed = stat.ctimeNs > stat.mtimeNs ? stat.ctimeNs : stat.mtimeNs;
  if (BigInt(Date.now()) * 1_000_000n - changed < RECENT_NS) return `recent ${++recentStamps}`;
  return `${stat.size}:${stat.mtimeNs}:${stat.ctimeNs}:${stat.ino}`;
}

// The Tailwind packages the CLI at `cli` loads (its own dependencies, resolved from its real
// file), or null when they cannot be loaded here.
function tailwindPackages(cli) {
  try {
    const require = createRequire(realpathSync(cli));
    const node = require("@tailwindcss/node");
    const { clearRequireCache } = require("@tailwindcss/node/require-cache");
    const { Scanner } = require("@tailwindcss/oxide");
    const { version } = JSON.parse(readFileSync(require.resolve("tailwindcss/package.json"), "utf8"));
    return { node, clearRequireCache, Scanner, version };
  } catch {
    return null;
  }
}

// A compile or build failure as the CLI writes it on standard error: its banner, then the error
// and its causes in boxes. The CLI's colour codes are left out (the server removes them).
class CompileFailure extends Error {
  constructor(version, error) {
    super(`≈ tailwindcss v${version}\n\n${boxed(error)}\n`);
  }
}

// The CLI's word wrap of one line for an output without a width: words joined by single spaces,
// leading blanks dropped, a blank line kept as one empty line.
function wrapped(line) {
  let text = "";
  let width = 0;
  for (const word of line.split(" ")) {
    text += (width ? " " : "") + word;
    width += stripVTControlCharacters(word).length + (width ? 1 : 0);
  }
  return width ? [text] : [""];
}

function boxed(error) {
  const seen = new Set();
  const lines = (value, depth) => {
    const indent = "  ".repeat(depth);
    const out = [`${indent}${depth === 0 ? "Error:" : "Caused by:"}`, `${indent}┌`];
    for (const line of `${value}`.split("\n")) {
      for (const part of wrapped(line)) out.push(`${indent}│ ${part}`);
    }
    out.push(`${indent}└`);
    if (typeof value === "object" && value !== null && "cause" in value && value.cause != null && !seen.add(value).has(value.cause)) {
      out.push(...lines(value.cause, depth + 1));
    }
    return out;
  };
  return lines(error, 0).join("\n");
}

// Runs one step of the CLI that it reports in its box when it throws.
async function asTheCliReports(packages, step) {
  try {
    return await step();
  } catch (error) {
    throw new CompileFailure(packages.version, error);
  }
}

// A compiler for `css` and the files it depends on (the style sheet itself, its imports,
// plugins and configuration), as the CLI sets it up.
async function newCompiler(packages, input, css) {
  const dependencies = [input];
  const compiler = await packages.node.compile(css, {
    from: input,
    base: path.dirname(input),
    onDependency: (file) => dependencies.push(file),
  });
  return { compiler, dependencies };
}

// The places the CLI scans for class names: the style sheet's root (the project root unless it
// names one or none) and its @source entries, never the Node.js binary, always the style sheet.
// Never the renderers' build cache either: its bundles hold the application's modules as they
// were built last, so a class name a save just removed would live on there until the next
// build. Tailwind's scan skips node_modules folders, except in a project that lies in a folder
// an enclosing repository ignores, where it reads everything.
function sourcesOf(compiler, root, input) {
  const sources =
    compiler.root === "none" ? [] : compiler.root === null ? [{ base: root, pattern: "**/*", negated: false }] : [{ ...compiler.root, negated: false }];
  const caches = new Set([path.join(root, "node_modules", ".cache", "tolvek"), cacheDirectory({ root })]);
  caches.delete(null);
  return sources.concat(
    compiler.sources,
    [...caches].map((base) => ({ base, pattern: "**/*", negated: true })),
    [
      { base: path.dirname(process.execPath), pattern: path.basename(process.execPath), negated: true },
      { base: path.dirname(input), pattern: path.basename(input), negated: false },
    ],
  );
}

// The class names in one file, as the full scan finds them. The file is read here: the scanner aborts the whole process on a
// file that is not UTF-8 (an image), where its full scan passes over it.
function candidatesOfFile(scanner, file) {
  const extension = path.extname(file).slice(1);
  if (extension === "css") return new Set();  // the full scan takes no class names from style sheets
  let content;
  try {
    content = readFileSync(file);
  } catch {
    return new Set();
  }
  if (!isUtf8(content)) return new Set();
  const found = scanner.getCandidatesWithPositions({ content: content.toString("utf8"), extension });
  return new Set(found.map((entry) => entry.candidate));
}

// Class names per scanned file, with the file's stamp, or null when they do not add up to what
// the scanner found (the per-file road would then not match the CLI; each change is then
// scanned afresh).
function filesOf(scanner, candidates) {
  const files = new Map();
  const union = new Set();
  for (const file of scanner.files) {
    const stamp = fileStamp(file);
    const names = candidatesOfFile(scanner, file);
    files.set(file, { stamp, names });
    for (const name of names) union.add(name);
  }
  if (union.size !== candidates.size) return null;
  for (const name of candidates) if (!union.has(name)) return null;
  return files;
}

function optimized(packages, sheet, raw) {
  if (raw === sheet.raw) return sheet.output;
  const output = `${packages.node.optimize(raw, { file: sheet.input, minify: true }).code}\n`;
  sheet.raw = raw;
  sheet.output = output;
  return output;
}

function namesOf(files) {
  const names = new Set();
  for (const file of files.values()) for (const name of file.names) names.add(name);
  return names;
}

// A style sheet compiled with a new compiler, as the CLI compiles it on each run. The scanner of
// `previous` (the same style sheet before an edit) is kept when it scans the same places, so
// only the files changed since are read again.
async function newSheet(packages, root, input, css, previous) {
  const { compiler, dependencies } = await asTheCliReports(packages, () => newCompiler(packages, input, css));
  const sources = sourcesOf(compiler, root, input);
  const sheet = {
    input,
    css,
    dependencies: new Map(dependencies.map((file) => [file, fileStamp(file)])),
    compiler,
    built: null,
    sources,
    scanner: null,
    files: null,
    spare: null,
    raw: null,
    output: null,
  };
  let candidates;
  if (previous?.files != null && JSON.stringify(previous.sources) === JSON.stringify(sources)) {
    Object.assign(sheet, { scanner: previous.scanner, files: previous.files });
    candidates = currentCandidates(packages, sheet) ?? namesOf(sheet.files);
  } else {
    sheet.scanner = await asTheCliReports(packages, () => new packages.Scanner({ sources }));
    candidates = new Set(sheet.scanner.scan());
    sheet.files = filesOf(sheet.scanner, candidates);
  }
  sheet.built = candidates;
  const raw = await asTheCliReports(packages, () => compiler.build([...candidates]));
  optimized(packages, sheet, raw);
  return sheet;
}

// The class names of the project now, reading only the files that changed since the last job
// (or scanning afresh when per-file names are not known), or null when no file changed.
function currentCandidates(packages, sheet) {
  if (sheet.files === null) {
    sheet.scanner = new packages.Scanner({ sources: sheet.sources });
    return new Set(sheet.scanner.scan());
  }
  sheet.scanner.scan();  // finds new files and forgets deleted ones
  const files = new Map();
  let changed = false;
  for (const file of sheet.scanner.files) {
    const stamp = fileStamp(file);
    const known = sheet.files.get(file);
    if (known !== undefined && known.stamp === stamp) {
      files.set(file, known);
    } else {
      changed = true;
      files.set(file, { stamp, names: candidatesOfFile(sheet.scanner, file) });
    }
  }
  if (!changed && files.size === sheet.files.size) return null;
  sheet.files = files;
  return namesOf(files);
}

// The warm style sheet brought up to date.
async function warmSheet(packages, sheet) {
  const candidates = currentCandidates(packages, sheet);
  if (candidates === null) return sheet.output;
  let compiler = sheet.compiler;
  if (![...sheet.built].every((name) => candidates.has(name))) {
    const spare = sheet.spare === null ? null : await sheet.spare;
    sheet.spare = null;
    compiler = spare ?? (await asTheCliReports(packages, () => newCompiler(packages, sheet.input, sheet.css))).compiler;
  }
  const raw = await asTheCliReports(packages, () => compiler.build([...candidates]));
  sheet.compiler = compiler;
  sheet.built = candidates;
  return optimized(packages, sheet, raw);
}

// Whether a file the compiler read changed; the style sheet itself is compared by its text.
function dependenciesChanged(sheet) {
  for (const [file, stamp] of sheet.dependencies) if (file !== sheet.input && fileStamp(file) !== stamp) return true;
  return false;
}

async function compileSheet(packages, root, input) {
  const key = `${root}\0${input}`;
  const css = readFileSync(input, "utf8");
  let sheet = warmSheets.get(key);
  warmSheets.delete(key);
  let output;
  if (sheet === undefined || sheet.css !== css || dependenciesChanged(sheet)) {
    // As the CLI's watcher does on a full rebuild: plugins and configuration load again.
    if (sheet !== undefined) packages.clearRequireCache([...sheet.dependencies.keys()]);
    sheet = await newSheet(packages, root, input, css, sheet);
    output = sheet.output;
  } else {
    output = await warmSheet(packages, sheet);
  }
  warmSheets.set(key, sheet);
  return { sheet, output };
}

// Prepares the compiler the next job takes when a class name went away.
function prepareSpare(packages, sheet) {
  if (sheet.spare !== null) return;
  sheet.spare = newCompiler(packages, sheet.input, sheet.css).then(
    ({ compiler }) => compiler,
    () => null,
  );
}

const packagesByCli = new Map();

runRenderer({
  name: "tailwind",
  kind: "tailwind",
  commandLine: [
    ["root", "project root"],
    ["styleSheet", "style sheet"],
    ["cli", "Tailwind CLI"],
  ],
  failureCode: "TOL1400",
  async render({ root: rootArgument, styleSheet: file, cli }, context) {
    // A production server compiles its style sheets once: the CLI serves it, and its workers
    // never load Tailwind.
    if (appIsFixed()) return { css: null };
    if (!packagesByCli.has(cli)) packagesByCli.set(cli, tailwindPackages(cli));
    const packages = packagesByCli.get(cli);
    if (packages === null) return { css: null };
    const root = path.resolve(rootArgument);
    const input = path.resolve(root, file);
    try {
      const { sheet, output } = await compileSheet(packages, root, input);
      context.afterRecord(() => prepareSpare(packages, sheet));
      return { css: output };
    } catch (error) {
      warmSheets.delete(`${root}\0${input}`);
      if (error instanceof CompileFailure) throw new RendererError(error.message, { code: "TOL1400" });
      return { css: null };
    }
  },
});
