// Reading source maps, for both sides: the renderers map the stacks of bundles they evaluate,
// and the browser's error overlay maps the stacks of the hydration bundle. It imports nothing.

const BASE64_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The text that introduces an inline source map at the end of a bundle.
export const INLINE_MAP_MARKER = "//# sourceMappingURL=data:application/json;base64,";

/// The base64 text of the inline source map at the end of `code` (a line of its own), or null
/// when there is none.
export function inlineMapPayload(code) {
  const at = code.lastIndexOf(`\n${INLINE_MAP_MARKER}`);
  return at < 0 ? null : code.slice(at + 1 + INLINE_MAP_MARKER.length).trim();
}

/// Decodes source-map "mappings" into, per generated line, segments [generated column, source
/// index, original line, original column] (all 0-based), in generated-column order.
export function decodeMappings(mappings) {
  const lines = [];
  let source = 0;
  let originalLine = 0;
  let originalColumn = 0;
  for (const lineText of mappings.split(";")) {
    const segments = [];
    let generatedColumn = 0;
    for (const segmentText of lineText.split(",")) {
      if (segmentText === "") continue;
      const fields = decodeVlq(segmentText);
      generatedColumn += fields[0];
      if (fields.length < 4) continue;
      source += fields[1];
      originalLine += fields[2];
      originalColumn += fields[3];
      segments.push([generatedColumn, source, originalLine, originalColumn]);
    }
    lines.push(segments);
  }
  return lines;
}

function decodeVlq(text) {
  const values = [];
  let value = 0;
  let shift = 0;
  for (const character of text) {
    const digit = BASE64_DIGITS.indexOf(character);
    value += (digit & 31) * 2 ** shift;
    if (digit & 32) {
      shift += 5;
    } else {
      values.push(value % 2 === 1 ? -Math.floor(value / 2) : Math.floor(value / 2));
      value = 0;
      shift = 0;
    }
  }
  return values;
}

/// The original position of a 1-based `line` and `column` in decoded `lines`
/// (`decodeMappings`): `{ source, line, column }` (the source's index, line and column
/// 1-based), or null when the position is not mapped.
export function findMapping(lines, line, column) {
  const segments = lines[line - 1];
  if (segments === undefined) return null;
  let best = null;
  for (const segment of segments) {
    if (segment[0] > column - 1) break;
    best = segment;
  }
  return best === null ? null : { source: best[1], line: best[2] + 1, column: best[3] + 1 };
}
