// Failures of the renderer scripts: the error whose message stands as it is, the failure record,
// log lines on standard error, and stack frames of bundled application code mapped back to the
// original files.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { decodeMappings, findMapping, inlineMapPayload } from "./source-map.mjs";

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


// Bundles evaluated from memory, for mapping stacks: filename -> { root, code, lines }.
const evaluatedBundles = new Map();

/// Records that the bundle `code` (with an inline source map whose sources are relative to
/// `root`) runs as `filename`, so that `mapStack` maps its frames.
export function registerEvaluatedBundle(filename, root, code) {
  evaluatedBundles.set(filename, { root, code, lines: null });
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
