// Browser side of the development error overlay's source part (bundled into development
// hydration bundles through hydrate.mjs): finds the first place of the application's own code in
// an error's stack, through the inline source map of the script that threw when it has one, asks
// the server for the lines around it (/__tolvek/source-frame) and offers to open the file in the
// developer's editor (/__tolvek/open-in-editor). Everything here is an extra: on any failure the
// overlay stays as it was, showing the error itself.

import { decodeMappings, findMapping, inlineMapPayload } from "./source-map.mjs";

/// The source map a script carries inline (its last "//# sourceMappingURL=data:...;base64,"
/// line), parsed; null when it has none or it cannot be read.
export function inlineSourceMap(scriptText) {
  const payload = inlineMapPayload(scriptText);
  if (payload === null) return null;
  try {
    const bytes = Uint8Array.from(atob(payload), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return null;
  }
}

/// The original place of the generated `line` and `column` (both counted from 1, as stacks
/// write them) under `map`: `{ source, line, column }` counted from 1, `source` as the map names
/// it (with its sourceRoot), from the last mapping at or before the column on that line; null
/// when the line has none.
export function originalPosition(map, line, column) {
  let found;
  try {
    found = findMapping(decodeMappings(String(map.mappings ?? "")), line, column);
  } catch {
    return null;
  }
  if (found === null || map.sources?.[found.source] === undefined) return null;
  return { ...found, source: `${map.sourceRoot ?? ""}${map.sources[found.source]}` };
}

/// True for a source of the application itself, as a bundle's map names it relative to the
/// project root: not a package, not outside the root, not a generated module.
export function isApplicationSource(source) {
  return (
    source !== "" &&
    !source.startsWith("../") &&
    !source.startsWith("/") &&
    !/^[\w-]+:/.test(source) &&
    !source.split("/").includes("node_modules")
  );
}

/// The places "url:line:column" that a stack names, in order.
export function stackPlaces(stack) {
  const places = [];
  for (const match of String(stack).matchAll(/(https?:\/\/[^\s()@]+?):(\d+):(\d+)/g)) {
    places.push({ url: match[1], line: Number(match[2]), column: Number(match[3]) });
  }
  return places;
}

const maps = new Map();

/// The inline source map of the script at `url`, parsed, or null; fetched once per page.
export function sourceMapOf(url) {
  if (!maps.has(url)) {
    maps.set(
      url,
      fetch(url)
        .then((response) => (response.ok ? response.text() : ""))
        .then(inlineSourceMap)
        .catch(() => null),
    );
  }
  return maps.get(url);
}

/// The first place of the application's own code in `error`'s stack, as
/// `{ file, line, column }` with `file` relative to the project root; null when there is none.
export async function applicationPlace(error, origin = location.origin) {
  const stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
  for (const place of stackPlaces(stack)) {
    let url;
    try {
      url = new URL(place.url);
    } catch {
      continue;
    }
    if (url.origin !== origin) continue;
    const map = await sourceMapOf(place.url);
    if (map === null) continue;
    const original = originalPosition(map, place.line, place.column);
    if (original !== null && isApplicationSource(original.source)) {
      return { file: original.source, line: original.line, column: original.column };
    }
  }
  return null;
}

function placeQuery({ file, line, column }) {
  return `?file=${encodeURIComponent(file)}&line=${line}&column=${column}`;
}

/// Adds to `overlay`, before `anchor`, the place of the application's code where `error` was
/// thrown, the lines around it and a button that opens the file in the editor. Does nothing
/// when the stack names no such place or the server cannot give the lines.
export async function addSourceFrame(overlay, anchor, error) {
  try {
    const place = await applicationPlace(error);
    if (place === null) return;
    const response = await fetch(`${basePath()}/__tolvek/source-frame${placeQuery(place)}`);
    if (!response.ok) return;
    const answer = await response.json();
    const section = document.createElement("section");
    section.setAttribute("data-tolvek-source", "");
    const heading = document.createElement("h2");
    heading.style.cssText = "margin:0 0 8px;font-size:15px;color:#fafafa";
    heading.textContent = `${answer.file}:${answer.line}:${answer.column}`;
    const frame = document.createElement("pre");
    frame.setAttribute("data-tolvek-frame", "");
    frame.style.cssText = "margin:0 0 8px;padding:12px;background:#27272a;border-radius:6px;white-space:pre;overflow:auto";
    frame.textContent = answer.frame;
    const open = document.createElement("button");
    open.type = "button";
    open.textContent = "Open in editor";
    open.style.cssText = "margin:0 0 12px;font:inherit;cursor:pointer";
    open.addEventListener("click", () => {
      fetch(`${basePath()}/__tolvek/open-in-editor${placeQuery(answer)}`, { method: "POST" }).catch(() => {});
    });
    section.append(heading, frame, open);
    if (anchor.parentNode === overlay) overlay.insertBefore(section, anchor);
  } catch {
    // The overlay already shows the error; the source part is only an extra.
  }
}

// The base path the server is mounted under, "" at the site's root.
function basePath() {
  const base = globalThis.__TOLVEK_BASE_PATH__;
  return typeof base === "string" ? base : "";
}
